// The panel's stream, once per browser: a shared worker follows /events for every page of
// this address and hands each message to all of them. A browser opens at most six
// connections to one address and a stream holds one for good, so a stream per page would
// leave the seventh page (and every control) waiting. What a page that opens later needs
// (the board, its services, the radio events, the kept log and trace lines) is kept here.
"use strict";

const KEPT_LINES = 1000;
const pages = new Set();
const kept = { board: null, services: null, radio: null, boards: null, log: [], trace: [] };
// "connecting", "live", "reconnecting" (no answer), "refused" (the panel is full: why).
let link = { state: "connecting", why: "", since: Date.now() };

function post(message) {
  for (const page of pages) page.postMessage(message);
}

function setLink(state, why = "") {
  if (link.state === state && link.why === why) return;
  link = { state, why, since: Date.now() };
  post({ type: "link", ...link });
}

function keepLines(name, data) {
  if (data.reset) kept[name] = [];
  kept[name].push(...data.items);
  if (kept[name].length > KEPT_LINES) kept[name].splice(0, kept[name].length - KEPT_LINES);
}

function follow() {
  // EventSource asks again by itself after a stream ends or fails to connect; the server
  // then sends the whole state, or a "refused" event with its reason.
  const events = new EventSource("events");
  let refused = "";
  events.onerror = () => setLink(refused ? "refused" : "reconnecting", refused);
  events.addEventListener("refused", (e) => {
    refused = JSON.parse(e.data).why;
    setLink("refused", refused);
  });
  for (const type of ["board", "services", "radio", "boards", "log", "trace"]) {
    events.addEventListener(type, (e) => {
      const data = JSON.parse(e.data);
      refused = "";
      setLink("live");
      if (type === "log" || type === "trace") keepLines(type, data);
      else kept[type] = data;
      post({ type, data });
    });
  }
}

// A page that joins hears the stream's state, then everything kept, as a fresh start.
function join(page) {
  pages.add(page);
  page.postMessage({ type: "link", ...link });
  for (const type of ["board", "services", "radio", "boards"]) {
    if (kept[type] !== null) page.postMessage({ type, data: kept[type] });
  }
  for (const type of ["log", "trace"]) {
    page.postMessage({ type, data: { reset: true, items: kept[type] } });
  }
}

if (typeof SharedWorkerGlobalScope !== "undefined" && self instanceof SharedWorkerGlobalScope) {
  self.onconnect = (e) => {
    const page = e.ports[0];
    // A closed page's port is let go of when it says so (pagehide).
    page.onmessage = (m) => {
      if (m.data === "bye") pages.delete(page);
    };
    join(page);
  };
} else {
  // A browser without shared workers runs this for its one page (a dedicated worker).
  join(self);
}
follow();
