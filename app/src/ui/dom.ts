// Element look-ups of the page. Every id the scripts use goes through these helpers,
// so a test can check each one against the page.
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`PAGE_ELEMENT_MISSING:${id}`);
  return element as T;
}

export function formById(id: string): HTMLFormElement {
  return byId<HTMLFormElement>(id);
}

export function buttonById(id: string): HTMLButtonElement {
  return byId<HTMLButtonElement>(id);
}

// A named control of a form.
export function field(form: HTMLFormElement, name: string): HTMLInputElement {
  const control = form.elements.namedItem(name);
  if (!(control instanceof HTMLInputElement || control instanceof HTMLTextAreaElement || control instanceof HTMLSelectElement)) {
    throw new Error(`PAGE_FIELD_MISSING:${form.id}.${name}`);
  }
  return control as HTMLInputElement;
}

export function setShown(element: HTMLElement, shown: boolean): void {
  element.hidden = !shown;
}

// Disables or enables every control of a form.
export function setFormEnabled(form: HTMLFormElement, enabled: boolean): void {
  for (const control of Array.from(form.elements)) {
    if (control instanceof HTMLButtonElement || control instanceof HTMLInputElement || control instanceof HTMLTextAreaElement || control instanceof HTMLSelectElement) {
      control.disabled = !enabled;
    }
  }
}

// A form's submit with its default action prevented.
export function onSubmit(id: string, handler: (form: HTMLFormElement) => void): void {
  const form = formById(id);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    handler(form);
  });
}
