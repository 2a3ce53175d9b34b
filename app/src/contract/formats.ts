// The string formats that the contract's schemas name, in the strict meaning the service
// gives them (the generic validator's own formats accept offsets such as "+01" and more).

const UUID = /^(?:urn:uuid:)?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^(\d{4}-\d{2}-\d{2})[Tt\s](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:[Zz]|([+-])(\d{2}):(\d{2}))$/;

const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function isLeapYear(year: number): boolean {
  return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
}

// RFC 4122 hyphenated form, any version and variant, either letter case.
export function isUuid(text: string): boolean {
  return UUID.test(text);
}

// RFC 3339 full-date naming a real calendar day.
export function isFullDate(text: string): boolean {
  const m = DATE.exec(text);
  if (!m) return false;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1) return false;
  const last = month === 2 && isLeapYear(year) ? 29 : DAYS[month - 1]!;
  return day <= last;
}

const MINUTES_PER_DAY = 1440;

// The parts of an RFC 3339 date-time, or null when the text is not one: seconds and a
// zone are required; a leap second is accepted only where it falls at 23:59:60 UTC.
function dateTimeParts(text: string) {
  const m = DATE_TIME.exec(text);
  if (!m || !isFullDate(m[1]!)) return null;
  const hour = Number(m[2]);
  const minute = Number(m[3]);
  const second = Number(m[4]);
  const offsetSign = m[6] === "-" ? -1 : 1;
  const offsetMinutes = m[7] === undefined ? 0 : offsetSign * (Number(m[7]) * 60 + Number(m[8]));
  if (hour > 23 || minute > 59 || (m[7] !== undefined && (Number(m[7]) > 23 || Number(m[8]) > 59))) return null;
  if (second > 60) return null;
  if (second === 60) {
    const utcMinutes = (((hour * 60 + minute - offsetMinutes) % MINUTES_PER_DAY) + MINUTES_PER_DAY) % MINUTES_PER_DAY;
    if (utcMinutes !== 23 * 60 + 59) return null;
  }
  const [year, month, day] = m[1]!.split("-").map(Number) as [number, number, number];
  return { year, month, day, hour, minute, second, fraction: m[5] ?? "", offsetMinutes };
}

// RFC 3339 date-time, as the contract's schemas mean it ("T" and "Z" in either case or
// a white-space separator, seconds and a zone required).
export function isDateTime(text: string): boolean {
  return dateTimeParts(text) !== null;
}

// The instant of a contract date-time in milliseconds since 1970, or null when the text
// is not one. This and the check above are the only readers of the contract's times:
// the engine's own date parser refuses forms the contract allows (a lower-case "t" or
// "z"). Digits beyond the millisecond are cut off; a leap second 23:59:60 is read as the
// first moment of the next day.
export function readDateTime(text: string): number | null {
  const p = dateTimeParts(text);
  if (p === null) return null;
  const date = new Date(0);
  // setUTCFullYear keeps years below 100 as they are (Date.UTC would add 1900).
  date.setUTCFullYear(p.year, p.month - 1, p.day);
  date.setUTCHours(p.hour, p.minute - p.offsetMinutes, p.second, Number(p.fraction.slice(0, 3).padEnd(3, "0")));
  const time = date.getTime();
  return Number.isFinite(time) ? time : null;
}

export const formatFunctions = {
  uuid: isUuid,
  date: isFullDate,
  "date-time": isDateTime,
};

// Length in Unicode code points, as the schemas' minLength and maxLength count.
export function codePointLength(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}
