// The browser panel's logic: draws what feed.js follows of /events (server-sent events) and
// sends controls to /control.
"use strict";

const $ = (id) => document.getElementById(id);
const KEPT_LINES = 1000;
const PRIORITIES = "VDIWEFS";

const view = {
  log: [],          // raw log lines
  trace: [],        // trace records {time, device, event, details}
  logFilter: { default: 0, tags: new Map() },
  logSearch: null,  // a RegExp the shown lines match, or null
  traceKinds: new Map(),  // device -> shown
  board: null,
  instance: null,   // the board run this page belongs to (its first board event's)
  other: null,      // the other board found at this address since, if any
  link: { state: "connecting", why: "", since: Date.now() },
  lastLive: null,   // when the stream last answered
};

// The page may act on the board only while it follows it live.
function live() {
  return view.link.state === "live" && view.other === null;
}

function clock(ms) {
  return new Date(ms).toTimeString().slice(0, 8);
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function seconds(ms) {
  return (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + " s";
}

// ---- controls: the arguments of `qvhwctl sim`, through the board's control code --------

async function control(args) {
  const body = new URLSearchParams(args.map((a) => ["arg", a]));
  const answer = $("answer");
  if (!live()) {
    answer.textContent = "sim " + args.join(" ") + ": not sent: this page does not follow its board live";
    answer.className = "error";
    return false;
  }
  try {
    // The server takes a control only for the board run the page was drawn from.
    const response = await fetch("control", {
      method: "POST",
      headers: { "X-Qvhw-Panel": view.instance },
      body,
    });
    const text = (await response.text()).trim();
    answer.textContent = "sim " + args.join(" ") + ": " + text;
    answer.className = response.ok ? "" : "error";
    return response.ok;
  } catch (error) {
    answer.textContent = "sim " + args.join(" ") + ": " + error;
    answer.className = "error";
    return false;
  }
}

function sendKey(text) {
  control(["key", ...text.trim().split(/\s+/)]);
}

// Every control of the page, on or off; the log's and the trace's filters only change the
// view and stay on.
function applyControls() {
  const on = live();
  for (const e of document.querySelectorAll("main button, main input, main select")) {
    if (!e.closest(".view-only")) e.disabled = !on;
  }
}

// ---- the link: live, reconnecting, refused, or another board ----------------------------

function drawLink(link) {
  view.link = link;
  if (link.state === "live") view.lastLive = Date.now();
  const badge = $("link");
  const banner = $("banner");
  banner.textContent = "";
  let state = link.state;
  if (view.other) {
    state = "other";
    const was = view.board, now = view.other;
    banner.append(`This page belongs to board ${was.name} (instance ${was.instance}, started ` +
      `${clock(was.startedAt)}). The board now at ${location.host} is another one: board ` +
      `${now.name} (instance ${now.instance}, started ${clock(now.startedAt)}). This page ` +
      "shows the first one as it was last seen and its controls are off. ",
    el("button", { id: "follow", text: "Follow the new board" }));
    $("follow").addEventListener("click", () => location.reload());
  } else if (state === "reconnecting" && view.board) {
    banner.textContent = `No answer from the board since ${clock(view.lastLive ?? link.since)}: ` +
      "everything below is as it was then, and the controls are off until it answers again.";
  } else if (state === "refused") {
    banner.textContent = `The panel cannot follow this page now: ${link.why}. ` +
      "The page asks again every 2 s.";
  }
  banner.hidden = banner.textContent === "";
  badge.textContent = { live: "live", connecting: "connecting", reconnecting: "reconnecting",
    refused: "refused, retrying", other: "another board" }[state];
  badge.className = "badge " + (state === "live" ? "on" : "off");
  document.body.classList.toggle("stale", state !== "live" && view.board !== null);
  document.body.classList.toggle("other-board", state === "other");
  drawUptime();
  applyControls();
}

// ---- the board ------------------------------------------------------------------------

// "rrggbb" at a brightness of 0..1, as "#rrggbb".
function dimmed(hex, scale) {
  const value = parseInt(hex, 16);
  return "#" + [16, 8, 0].map((shift) =>
    Math.round(((value >> shift) & 255) * Math.min(1, Math.max(0, scale)))
      .toString(16).padStart(2, "0")).join("");
}

function drawLeds(model) {
  const state = model.state;
  const box = $("leds");
  if (!state) {
    box.textContent = model.text;
    return;
  }
  $("leds-summary").textContent =
    state.count + " LEDs, brightness 0-" + state.maxBrightness;
  while (box.children.length > state.count) box.lastChild.remove();
  while (box.children.length < state.count) {
    const id = box.children.length;
    const led = el("div", { class: "led", "data-id": String(id) },
      el("div", { class: "id", text: String(id) }),
      el("div", { class: "dot" }),
      el("div", { class: "bar" }, el("div")),
      el("span", { class: "reg" }), " ", el("span", { class: "hex" }));
    led.title = "LED " + id;
    box.append(led);
  }
  state.leds.forEach((led, id) => {
    const node = box.children[id];
    // The dot is what the LED shows now (an effect's step, or its colour register); the
    // small square is the register itself, what `qvhwctl sim leds` prints.
    node.dataset.color = led.color;
    node.dataset.shown = led.shown;
    node.dataset.brightness = String(led.brightness);
    // The dot is lit as the LED is: its colour at its brightness (off at brightness 0).
    const glow = state.maxBrightness > 0 ? led.brightness / state.maxBrightness : 0;
    const lit = dimmed(led.shown, glow);
    node.dataset.lit = lit;
    node.querySelector(".dot").style.backgroundColor = lit;
    node.querySelector(".dot").style.boxShadow =
      glow > 0 ? `0 0 ${4 + 14 * glow}px ${lit}` : "none";
    node.querySelector(".reg").style.backgroundColor = "#" + led.color;
    node.querySelector(".bar div").style.width = (100 * glow).toFixed(0) + "%";
    node.querySelector(".hex").textContent = led.color + " " + led.brightness;
    node.classList.toggle("step", led.step >= 0);
    node.title = "LED " + id + ": colour " + led.color + ", brightness " + led.brightness +
      (led.step >= 0 ? ", effect step " + led.step : "");
  });
  noteLeds(state.leds.map((led) => dimmed(led.shown,
    state.maxBrightness > 0 ? led.brightness / state.maxBrightness : 0)));
  const s = state.standby;
  $("standby").textContent = s
    ? `standby effect: LED ${s.id} type ${s.type} colour ${s.color} brightness ${s.brightness} cont ${s.cont} val ${s.val}`
    : "standby effect: none";
  const e = state.effect;
  let text = "effect: " + e.state + (e.receiving ? " (receiving a transfer)" : "");
  if (e.steps) {
    const steps = [...new Set(state.leds.map((l) => l.step).filter((n) => n >= 0))];
    text += `, loop ${e.loop} interval ${e.interval} ms duration ${e.duration} ms, ` +
      `${e.steps.length} steps`;
    if (e.state === "playing") {
      text += `, ${seconds(e.elapsedMs)} in` + (e.ended ? " (ended)" : "") +
        (steps.length ? `, at step ${steps.slice(0, 8).join(", ")}` : "");
    }
  }
  $("effect").textContent = text;
  const nodes = $("led-nodes");
  for (const [name, plugged] of Object.entries(state.nodes)) {
    let box = nodes.querySelector(`input[data-node="${name}"]`);
    if (!box) {
      box = el("input", { type: "checkbox", "data-node": name });
      // Until the board shows the change asked for, updates from before it do not
      // reset the box (a second click would otherwise ask for the same change again).
      box.addEventListener("change", async () => {
        box.dataset.want = box.checked ? "plugged" : "unplugged";
        if (!(await control(["leds", box.checked ? "plug" : "unplug", name]))) {
          delete box.dataset.want;
        }
      });
      nodes.append(el("label", {}, box, " " + name));
    }
    const now = plugged ? "plugged" : "unplugged";
    if (box.dataset.want === now) delete box.dataset.want;
    if (box.dataset.want === undefined) box.checked = plugged;
  }
  const format = $("answer-format");
  if (document.activeElement !== format) format.value = state.answer;
}

function drawZigbee(model) {
  const z = model.state;
  const select = $("zigbee-behaviour");
  if (!z) return;
  if (select.options.length === 0) {
    for (const name of z.behaviours) select.append(el("option", { value: name, text: name }));
    select.addEventListener("change", () => control(["zigbee", "behaviour", select.value]));
  }
  if (document.activeElement !== select) select.value = z.behaviour;
  noteZigbee(z);
  // Every figure is in the daemon's clock (its log's), which --time-rate runs faster.
  const rate = Number(view.board.timeRate) || 1;
  let probe;
  if (!z.progress) {
    probe = "the probe has sent nothing yet";
  } else {
    probe = z.held
      ? `start-up held: ${z.progress}; ${seconds(z.elapsedMs)} of at most ${seconds(z.longestMs)}, ` +
        `this attempt ${seconds(z.attemptElapsedMs)} of at most ${seconds(z.attemptLongestMs)}`
      : `probe: ${z.progress}, after ${seconds(z.elapsedMs)} (at most ${seconds(z.longestMs)})`;
    if (rate !== 1) probe += ` (daemon clock, ${rate}x)`;
  }
  $("zigbee-probe").textContent = "";
  $("zigbee-probe").append(
    el("span", { class: "badge " + (z.held ? "held" : z.property ? "on" : ""),
      text: z.held ? "held" : z.property ? "done" : "idle" }), " " + probe);
  $("zigbee-meter").style.width =
    (z.held ? Math.min(100, 100 * z.elapsedMs / z.longestMs) : z.property ? 100 : 0) + "%";
  $("zigbee-property").textContent = z.property ?? "not published";
  $("zigbee-text").textContent = model.text.trim();
}

// Rows are rebuilt only when the model's text changed, so a button stays the same
// element between updates.
function unchanged(body, text) {
  if (body.dataset.text === text) return true;
  body.dataset.text = text;
  body.textContent = "";
  return false;
}

function drawGpio(model) {
  const body = $("gpio");
  if (unchanged(body, model.text)) return;
  for (const line of model.text.split("\n")) {
    const m = line.match(/^gpio (\d+) value (\d+) exported (\w+) direction (\S+)/);
    if (!m) continue;
    const toggle = el("button", { text: m[2], title: "set the line's level" });
    toggle.addEventListener("click", () => control(["gpio", "set", m[1], m[2] === "1" ? "0" : "1"]));
    body.append(el("tr", { "data-gpio": m[1] }, el("td", { text: m[1] }), el("td", { text: m[4] }),
      el("td", {}, toggle), el("td", { text: m[3] })));
  }
}

// Each sub-device's answer can be set (`sim camera set N SENSOR|-ERRNO`); its row is not
// rebuilt while its entry is being edited.
function drawCamera(model) {
  const body = $("camera");
  if (body.contains(document.activeElement) || unchanged(body, model.text)) return;
  for (const line of model.text.split("\n")) {
    const m = line.match(/^subdev(\d+) (\S+) requests (\d+)/);
    if (!m) continue;
    const entry = el("input", { size: "9", value: m[2], title: "a sensor name, or -ERRNO" });
    const form = el("form", { class: "row" }, entry, el("button", { type: "submit", text: "Set" }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      control(["camera", "set", m[1], entry.value.trim()]);
    });
    body.append(el("tr", { "data-subdev": m[1] }, el("td", { text: "/dev/v4l-subdev" + m[1] }),
      el("td", {}, form), el("td", { text: m[3] })));
  }
}

// The uptime runs only while the page follows the board; else it stays at the last answer.
function drawUptime() {
  if (!view.board) return;
  const until = live() ? Date.now() : view.lastLive ?? Date.now();
  const s = Math.max(0, Math.floor((until - view.board.startedAt) / 1000));
  $("uptime").textContent = `up ${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}` +
    (live() ? "" : ` when last seen at ${clock(until)}`);
}

function drawBoard(board) {
  if (view.instance === null) view.instance = board.instance;
  if (board.instance !== view.instance) {
    // Another run of a board now answers at this address: this page stays the first one's.
    view.other = board;
    drawLink(view.link);
    return;
  }
  view.board = board;
  $("board-name").textContent = "board " + board.name;
  $("board-description").textContent = board.description;
  document.title = "qvhw " + board.name;
  drawUptime();
  $("facts").textContent = `board ${board.dir} | instance ${board.runDir}` +
    (board.adb ? ` | adb connect ${board.adb}` : "") +
    (board.timeRate !== "1" ? ` | daemon clock ${board.timeRate}x` : "");
  const m = board.models;
  if (m.leds) drawLeds(m.leds);
  if (m.zigbee) drawZigbee(m.zigbee);
  if (m.gpio) drawGpio(m.gpio);
  if (m.camera) drawCamera(m.camera);
  for (const [card, name] of [["leds-card", "leds"], ["zigbee-card", "zigbee"]]) {
    $(card).hidden = !m[name];
  }
  $("display-id").textContent = board.display.id ?? "none";
  $("display-source").textContent = "(" + board.display.source + ")";
  applyControls();
}

function drawServices(s) {
  const list = $("services");
  list.textContent = "";
  for (const service of s.services) {
    list.append(el("li", { text: service.name + " " }, el("small", { text: "[" + service.descriptor + "]" })));
  }
  if (s.error) list.append(el("li", { class: "error", text: s.error }));
  // The daemon's pid as its log lines carry it (the board's), then the host's.
  $("daemon-pid").textContent = s.daemonPid
    ? "qvhwd pid " + (s.daemonBoardPid || s.daemonPid) + " (host " + s.daemonPid + ")"
    : s.sandboxPid ? "sandbox pid " + s.sandboxPid : "";
}

// The boards running from this build, each with its panel and the address qvhwctl (this
// board's adb) reaches it by.
function drawBoards(boards) {
  const list = $("boards");
  list.textContent = "";
  for (const b of boards) {
    const self = b.instance === view.instance;
    // An entry is a file in the build folder: only an http address becomes a link.
    const panel = /^http:\/\/[\w.:[\]-]+\/$/.test(b.panel)
      ? el("a", { href: b.panel, text: b.panel, target: self ? "_self" : "_blank" })
      : el("span", { class: "small", text: "no panel (started without --panel)" });
    list.append(el("li", { "data-instance": b.instance, class: self ? "self" : "" },
      el("b", { text: b.name }), ` ${self ? "(this board) " : ""}started ${clock(b.startedAt)}: `,
      panel, el("br"), el("code", { text: "qvhwctl --device " + b.runDir })));
  }
  if (boards.length === 0) list.append(el("li", { class: "small", text: "none listed" }));
}

function drawRadio(radio) {
  const chip = radio.chip;
  $("radio-chip").textContent = `chip: ${chip.setup}` +
    (chip.setupClock ? ` at ${chip.setupClock}` : "") +
    `; polls took ${chip.delivered} events, ${chip.refused} refused` +
    (chip.problem ? `; last complaint: ${chip.problem}` : "");
  $("radio-chip").className = chip.problem ? "small error" : "small";
  noteRssi(radio.events);
  drawRssi();
  const body = $("radio");
  body.textContent = "";
  for (const e of radio.events.slice().reverse()) {
    const chip = e.result === 0 ? "delivered" : e.result === -2 ? "chip not set up" : "not an event";
    // The log's clock, its time of day.
    body.append(el("tr", {}, el("td", { text: e.clock.slice(6) || e.time, title: e.time }), el("td", { text: e.values }),
      el("td", { text: e.rssi === null ? "" : e.rssi + " dBm" }), el("td", { text: chip })));
  }
}

// ---- pictures over time: what this page saw of the last five minutes -------------------

const WINDOW_MS = 5 * 60 * 1000;
const MAX_CHANGES = 600;  // kept per LED and for the probe: older ones go first
const history = { leds: [], rssi: new Map(), zigbee: [], since: Date.now() };

// The pictures' span: the last five minutes, or since the page opened when that is less.
function windowStart(now) {
  return Math.max(now - WINDOW_MS, Math.min(history.since, now - 10000));
}

function svg(tag, attrs = {}, title = "") {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (title) {
    const t = document.createElementNS("http://www.w3.org/2000/svg", "title");
    t.textContent = title;
    e.append(t);
  }
  return e;
}

function svgText(attrs, text) {
  const e = svg("text", attrs);
  e.textContent = text;
  return e;
}

// A list of changes {t, ...}: a new one only when `same` says it differs from the last.
function noteChange(list, change, same) {
  const last = list[list.length - 1];
  if (last && same(last, change)) return;
  list.push(change);
  // The last change before the window's start is kept: it says what the window began with.
  const start = Date.now() - WINDOW_MS;
  while (list.length > 1 && (list[1].t <= start || list.length > MAX_CHANGES)) list.shift();
}

// A chart's width in its own pixels, so that its text and dots are not stretched.
function chartWidth(box) {
  return Math.max(100, Math.round(box.getBoundingClientRect().width) || 300);
}

// Changes as segments [from, to) over the window, x in 0..width.
function segments(list, now, width) {
  const start = windowStart(now);
  const x = (t) => width * (Math.max(t, start) - start) / (now - start);
  return list.map((c, i) => ({ ...c, x0: x(c.t), x1: x(i + 1 < list.length ? list[i + 1].t : now) }))
    .filter((seg) => seg.x1 > seg.x0);
}

function noteLeds(leds) {
  const now = Date.now();
  leds.forEach((lit, id) => {
    history.leds[id] ??= [];
    noteChange(history.leds[id], { t: now, lit }, (a, b) => a.lit === b.lit);
  });
  history.leds.length = leds.length;
}

function noteRssi(events) {
  for (const e of events) {
    if (e.rssi === null || history.rssi.has(e.time)) continue;
    history.rssi.set(e.time, { t: Number(e.time) * 1000, rssi: e.rssi, values: e.values,
      clock: e.clock });
  }
  for (const [key, e] of history.rssi) if (e.t < Date.now() - WINDOW_MS) history.rssi.delete(key);
}

function noteZigbee(z) {
  const step = z.held ? z.progress : z.property ? "answered: " + z.property
    : z.progress ? z.progress : "idle";
  noteChange(history.zigbee, { t: Date.now(), step, held: z.held, done: !!z.property },
    (a, b) => a.step === b.step);
}

// One row per LED: its lit colour over the window, newest on the right.
function drawLedStrip(now) {
  const box = $("led-strip");
  const rows = history.leds.length;
  const width = chartWidth(box);
  box.setAttribute("viewBox", `0 0 ${width} ${Math.max(1, rows) * 6}`);
  box.textContent = "";
  history.leds.forEach((changes, id) => {
    for (const seg of segments(changes, now, width)) {
      box.append(svg("rect", { x: seg.x0, y: id * 6, width: seg.x1 - seg.x0, height: 5,
        fill: seg.lit, "data-led": id }, `LED ${id}: ${seg.lit}`));
    }
  });
}

// Each key's signal strength, -120 (bottom) to -20 dBm (top).
function drawRssi(now = Date.now()) {
  const box = $("rssi-chart");
  const width = chartWidth(box);
  box.setAttribute("viewBox", `0 0 ${width} 60`);
  box.textContent = "";
  const y = (dbm) => 60 * (-20 - Math.min(-20, Math.max(-120, dbm))) / 100;
  for (const level of [-40, -80]) {
    box.append(svg("line", { x1: 0, x2: width, y1: y(level), y2: y(level), class: "grid" }));
    box.append(svgText({ x: 2, y: y(level) - 1, class: "axis" }, level + " dBm"));
  }
  for (const e of history.rssi.values()) {
    const start = windowStart(now);
    const x = width * (e.t - start) / (now - start);
    if (x < 0 || x > width) continue;
    box.append(svg("circle", { cx: x, cy: y(e.rssi), r: 2.5, "data-rssi": e.rssi },
      `${e.clock} key ${e.values}: ${e.rssi} dBm`));
  }
}

// The probe's steps as segments: held (amber), answered (green), else grey.
function drawZigbeeTimeline(now) {
  const box = $("zigbee-timeline");
  const width = chartWidth(box);
  box.setAttribute("viewBox", `0 0 ${width} 14`);
  box.textContent = "";
  for (const seg of segments(history.zigbee, now, width)) {
    const cls = seg.held ? "held" : seg.done ? "done" : "idle";
    box.append(svg("rect", { x: seg.x0, y: 0, width: seg.x1 - seg.x0, height: 14, class: cls,
      "data-step": seg.step }, seg.step));
    if (seg.x1 - seg.x0 > 6 * seg.step.length) {
      box.append(svgText({ x: seg.x0 + 2, y: 10, class: "label" }, seg.step));
    }
  }
}

function drawPictures() {
  if (!live()) return;  // a stopped board's pictures stay as they were last seen
  const now = Date.now();
  drawLedStrip(now);
  drawRssi(now);
  drawZigbeeTimeline(now);
  const span = Math.round((now - windowStart(now)) / 1000);
  for (const e of document.querySelectorAll(".span")) {
    e.textContent = `the last ${span < 120 ? span + " s" : Math.round(span / 60) + " min"}`;
  }
}

// ---- the log, with logcat's filter specs -----------------------------------------------

// "TAG:LEVEL ..." with `*` for every other tag; a tag without a level is V. As logcat,
// tags not named show from the default level (V unless `*:LEVEL` says otherwise).
function parseLogFilter(text) {
  const filter = { default: 0, tags: new Map() };
  for (const spec of text.trim().split(/\s+/).filter(Boolean)) {
    const colon = spec.lastIndexOf(":");
    const tag = colon < 0 ? spec : spec.slice(0, colon);
    const level = colon < 0 ? "V" : spec.slice(colon + 1).toUpperCase();
    const priority = level === "*" ? 0 : PRIORITIES.indexOf(level);
    if (!tag || level.length !== 1 || priority < 0) {
      throw new Error(`'${spec}' is not TAG:LEVEL (LEVEL one of V D I W E F S)`);
    }
    if (tag === "*") filter.default = priority;
    else filter.tags.set(tag, priority);
  }
  return filter;
}

const LOG_LINE = /^(\S+ \S+)\s+(\d+)\s+(\d+) ([VDIWEF]) (.*?)\s*: (.*)$/;

function logLineShown(line) {
  if (view.logSearch && !view.logSearch.test(line)) return null;
  const m = line.match(LOG_LINE);
  if (!m) return view.logFilter.default === 0 ? "V" : null;
  const min = view.logFilter.tags.has(m[5]) ? view.logFilter.tags.get(m[5]) : view.logFilter.default;
  return PRIORITIES.indexOf(m[4]) >= min ? m[4] : null;
}

function appendTail(box, nodes) {
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 30;
  box.append(...nodes);
  while (box.children.length > KEPT_LINES) box.firstChild.remove();
  if (atEnd) box.scrollTop = box.scrollHeight;
}

function logNode(line) {
  const priority = logLineShown(line);
  return priority === null ? null : el("div", { class: "line p-" + priority, text: line });
}

function redrawLog() {
  $("log").textContent = "";
  appendTail($("log"), view.log.map(logNode).filter(Boolean));
}

// The lines the filter and the search show, as a text file named after the board.
function downloadLog() {
  const lines = view.log.filter((line) => logLineShown(line) !== null);
  const blob = new Blob([lines.map((l) => l + "\n").join("")], { type: "text/plain" });
  const link = el("a", { href: URL.createObjectURL(blob),
    download: `${view.board ? view.board.name : "board"}-log.txt` });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function onLog(data) {
  if (data.reset) view.log = [];
  view.log.push(...data.items);
  if (view.log.length > KEPT_LINES) view.log.splice(0, view.log.length - KEPT_LINES);
  if (data.reset) redrawLog();
  else appendTail($("log"), data.items.map(logNode).filter(Boolean));
}

// ---- the trace, filtered by kind (device) ----------------------------------------------

function traceShown(r) {
  const text = $("trace-text").value;
  return view.traceKinds.get(r.device) !== false && (!text || (r.event + " " + r.details).includes(text));
}

function traceNode(r) {
  return traceShown(r)
    ? el("div", { class: "line", title: r.time }, (r.clock || r.time) + " ",
      el("span", { class: "dev", text: r.device }),
      " " + r.event + " " + r.details)
    : null;
}

function redrawTrace() {
  $("trace").textContent = "";
  appendTail($("trace"), view.trace.map(traceNode).filter(Boolean));
}

function noteTraceKinds(records) {
  for (const r of records) {
    if (view.traceKinds.has(r.device)) continue;
    view.traceKinds.set(r.device, true);
    const box = el("input", { type: "checkbox", "data-kind": r.device });
    box.checked = true;
    box.addEventListener("change", () => {
      view.traceKinds.set(r.device, box.checked);
      redrawTrace();
    });
    $("trace-kinds").append(el("label", {}, box, " " + r.device + " "));
  }
}

function onTrace(data) {
  if (data.reset) view.trace = [];
  view.trace.push(...data.items);
  if (view.trace.length > KEPT_LINES) view.trace.splice(0, view.trace.length - KEPT_LINES);
  noteTraceKinds(data.items);
  if (data.reset) redrawTrace();
  else appendTail($("trace"), data.items.map(traceNode).filter(Boolean));
}

// ---- wiring ----------------------------------------------------------------------------

function connect() {
  // One stream for every page of this address in the browser (feed.js says why).
  let feed;
  if (typeof SharedWorker !== "undefined") {
    feed = new SharedWorker("feed.js").port;
    window.addEventListener("pagehide", () => feed.postMessage("bye"));
    // A page back from the browser's back/forward cache said bye: it joins anew.
    window.addEventListener("pageshow", (e) => { if (e.persisted) location.reload(); });
  } else {
    feed = new Worker("feed.js");
  }
  const draw = { board: drawBoard, services: drawServices, radio: drawRadio, boards: drawBoards,
    log: onLog, trace: onTrace };
  feed.onmessage = (m) => {
    const message = m.data;
    if (message.type === "link") return drawLink(message);
    // Once another board answers here, nothing of it is drawn as this page's board.
    if (view.other === null || message.type === "board") draw[message.type](message.data);
  };
}

document.addEventListener("DOMContentLoaded", () => {
  for (const button of document.querySelectorAll("button.key")) {
    button.addEventListener("click", () => sendKey(button.dataset.key));
  }
  $("key-form").addEventListener("submit", (e) => {
    e.preventDefault();
    sendKey(["key-v1", "key-v2", "key-v3", "key-rssi"].map((id) => $(id).value).join(" "));
  });
  $("answer-form").addEventListener("submit", (e) => {
    e.preventDefault();
    control(["leds", "answer", $("answer-format").value]);
  });
  $("log-download").addEventListener("click", downloadLog);
  $("restart-daemon").addEventListener("click", () => control(["init", "restart", "qvhwd"]));
  $("reboot-board").addEventListener("click", () => control(["reboot"]));
  $("log-form").addEventListener("submit", (e) => {
    e.preventDefault();
    try {
      const search = $("log-search").value;
      try {
        view.logSearch = search ? new RegExp(search) : null;
      } catch (error) {
        throw new Error(`search: ${error.message}`);
      }
      view.logFilter = parseLogFilter($("log-filter").value);
      $("log-filter-error").textContent = "";
      redrawLog();
    } catch (error) {
      $("log-filter-error").textContent = error.message;
    }
  });
  $("trace-text").addEventListener("input", redrawTrace);
  setInterval(drawUptime, 1000);
  setInterval(drawPictures, 1000);
  connect();
});
