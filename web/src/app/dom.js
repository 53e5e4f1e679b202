// Small helpers for building the page. Text goes in as textContent only.

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function button(text, className = '', hiddenLabel = '') {
  const node = el('button', className, text);
  node.type = 'button';
  if (hiddenLabel) node.append(el('span', 'visually-hidden', hiddenLabel));
  return node;
}

// One line under a part of the page: red unless ok.
export function say(id, text, ok = false) {
  const node = $(id);
  node.textContent = text;
  node.classList.toggle('ok', ok);
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

export function clock(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// "14:02:07" on the day it is shown, "2026-12-12 22:15" before.
export function when(date, now = new Date()) {
  if (date.toDateString() === now.toDateString()) return clock(date);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function shortKey(hex) {
  return `${hex.slice(0, 12)}…`;
}

// Lets the browser paint (a "working…" line) before a long synchronous step such as Argon2id;
// a hidden tab paints nothing, so a timer stands in.
export function nextPaint() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 100);
  });
}

// Offers text the page made itself as a file to save.
export function download(text, name) {
  const blob = new Blob([text], { type: 'application/octet-stream' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}
