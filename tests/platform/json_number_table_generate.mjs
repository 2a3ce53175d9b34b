// Regenerates json_number_table.json: how the JSON writers must write each double,
// taken from Node's own number text (its digits are the shortest that read back).
// Run with Node 20:
//   node tests/platform/json_number_table_generate.mjs > tests/platform/json_number_table.json
//
// Node writes the same digits and switches to the exponent form at the same places
// (below 1e-6, from 1e21); the writers differ from it in three ways only: the exponent
// has no plus sign, a value written without an exponent keeps a fractional part
// ("600.0"), and negative zero stays negative ("-0.0") so that it reads back.
const view = new DataView(new ArrayBuffer(8));

function fromBits(hex) {
  view.setBigUint64(0, BigInt("0x" + hex));
  return view.getFloat64(0);
}

function bitsOf(value) {
  view.setFloat64(0, value);
  return view.getBigUint64(0).toString(16).padStart(16, "0");
}

function expectedText(value) {
  if (Object.is(value, -0)) return "-0.0";
  let text = JSON.stringify(value);
  text = text.replace("e+", "e");
  if (!/[.e]/.test(text)) text += ".0";
  return text;
}

// A small fixed-seed generator (xorshift64*), so the table only changes when this file does.
let state = 0x9e3779b97f4a7c15n;
function next64() {
  state ^= state >> 12n;
  state ^= (state << 25n) & 0xffffffffffffffffn;
  state ^= state >> 27n;
  return (state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
}
function nextUnit() {
  return Number(next64() >> 11n) / 2 ** 53;
}

const values = [
  0, -0, 1, -1, 0.1, 0.2, 0.1 + 0.2, 0.3, 1 / 3, 2 / 3, Math.PI, Math.E, 600, 600.5, -2.5, 100, 1234.5678,
  // where the exponent form begins and ends
  1e-6, 1e-7, 9.999999999999999e-7, 1.0000000000000002e-6, 0.000001234, 1.5e-7, 0.00001, 0.0001,
  1e20, 1e21, 1e22, 999999999999999900000, 9.999999999999999e20, 1.0000000000000001e21, 123456789012345680000,
  1e15, 1e16, 1e17, 1.5e15, 123456789012345.0,
  // integers near the end of exact doubles
  2 ** 53, 2 ** 53 - 1, 2 ** 53 + 2, -(2 ** 53), 2 ** 63, 2 ** 64, 2 ** 64 + 4096, 4294967295, 4294967296,
  // extremes and subnormals
  Number.MAX_VALUE, -Number.MAX_VALUE, Number.MIN_VALUE, -Number.MIN_VALUE, 2.2250738585072014e-308,
  2.225073858507201e-308, 4.9406564584124654e-324, 1e-323, 1e308, 1.7976931348623157e308, 1e-300, 1e300,
  // digits that a fixed-precision formatter gets wrong
  4.1752050594835e78, 5e-324, 9007199254740993, 0.1 * 3, 1.1 * 1.1, 100 / 3, 5e-7, 2.5e-7, 123e-20, 1.7e-10,
];
for (const hex of ["0000000000000001", "000fffffffffffff", "0010000000000000", "7fefffffffffffff", "3ff0000000000001",
                   "3fefffffffffffff", "4330000000000001", "3eb0c6f7a0b5ed8d", "444b1ae4d6e2ef50", "44b52d02c7e14af6"]) {
  values.push(fromBits(hex));
}
// Random bit patterns over all finite doubles.
while (values.length < 400) {
  const v = fromBits(next64().toString(16).padStart(16, "0"));
  if (Number.isFinite(v)) values.push(v);
}
// Random values in every decade from 1e-12 to 1e25, with few and with many digits.
for (let e = -12; e <= 25; e++) {
  for (let i = 0; i < 6; i++) {
    const scale = 10 ** e;
    const full = (1 + 9 * nextUnit()) * scale;
    const short = Number(full.toPrecision(1 + (i % 4)));
    values.push(i % 2 ? -full : full, short);
  }
}

const seen = new Set();
const rows = [];
for (const value of values) {
  const bits = bitsOf(value);
  if (seen.has(bits)) continue;
  seen.add(bits);
  rows.push({ bits, text: expectedText(value) });
}
process.stdout.write("[\n" + rows.map((row) => JSON.stringify(row)).join(",\n") + "\n]\n");
