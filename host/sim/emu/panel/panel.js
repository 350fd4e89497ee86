// The browser panel's logic: follows /events (server-sent events) and sends controls to /control.
"use strict";

const $ = (id) => document.getElementById(id);
const KEPT_LINES = 1000;
const PRIORITIES = "VDIWEFS";

const view = {
  log: [],          // raw log lines
  trace: [],        // trace records {time, device, event, details}
  logFilter: { default: 0, tags: new Map() },
  traceKinds: new Map(),  // device -> shown
  board: null,
};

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
  try {
    const response = await fetch("control", {
      method: "POST",
      headers: { "X-Qvhw-Panel": "1" },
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

// ---- the board ------------------------------------------------------------------------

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
    node.querySelector(".dot").style.backgroundColor = "#" + led.shown;
    const glow = led.brightness / state.maxBrightness;
    node.querySelector(".dot").style.boxShadow =
      glow > 0 ? `0 0 ${4 + 14 * glow}px #${led.shown}` : "none";
    node.querySelector(".reg").style.backgroundColor = "#" + led.color;
    node.querySelector(".bar div").style.width = (100 * glow).toFixed(0) + "%";
    node.querySelector(".hex").textContent = led.color + " " + led.brightness;
    node.classList.toggle("step", led.step >= 0);
    node.title = "LED " + id + ": colour " + led.color + ", brightness " + led.brightness +
      (led.step >= 0 ? ", effect step " + led.step : "");
  });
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

function drawCamera(model) {
  const body = $("camera");
  if (unchanged(body, model.text)) return;
  for (const line of model.text.split("\n")) {
    const m = line.match(/^subdev(\d+) (\S+) requests (\d+)/);
    if (m) body.append(el("tr", {}, el("td", { text: "/dev/v4l-subdev" + m[1] }),
      el("td", { text: m[2] }), el("td", { text: m[3] })));
  }
}

function drawUptime() {
  if (!view.board) return;
  const s = Math.max(0, Math.floor((Date.now() - view.board.startedAt) / 1000));
  $("uptime").textContent = `up ${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function drawBoard(board) {
  view.board = board;
  $("board-name").textContent = "board " + board.name;
  $("board-description").textContent = board.description;
  document.title = "qvhw " + board.name;
  drawUptime();
  $("facts").textContent = `board ${board.dir} | instance ${board.runDir}` +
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

function drawRadio(events) {
  const body = $("radio");
  body.textContent = "";
  for (const e of events.slice().reverse()) {
    const chip = e.result === 0 ? "delivered" : e.result === -2 ? "chip not set up" : "not an event";
    const time = new Date(Number(e.time) * 1000).toTimeString().slice(0, 8);
    body.append(el("tr", {}, el("td", { text: time }), el("td", { text: e.values }),
      el("td", { text: e.rssi === null ? "" : e.rssi + " dBm" }), el("td", { text: chip })));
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
    ? el("div", { class: "line" }, r.time + " ", el("span", { class: "dev", text: r.device }),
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
  // EventSource reconnects by itself; the server then sends the whole state again.
  const events = new EventSource("events");
  const link = $("link");
  events.onopen = () => { link.textContent = "live"; link.className = "badge on"; };
  events.onerror = () => { link.textContent = "reconnecting"; link.className = "badge off"; };
  const on = (name, fn) => events.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  on("board", drawBoard);
  on("services", drawServices);
  on("radio", drawRadio);
  on("log", onLog);
  on("trace", onTrace);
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
  $("log-form").addEventListener("submit", (e) => {
    e.preventDefault();
    try {
      view.logFilter = parseLogFilter($("log-filter").value);
      $("log-filter-error").textContent = "";
      redrawLog();
    } catch (error) {
      $("log-filter-error").textContent = error.message;
    }
  });
  $("trace-text").addEventListener("input", redrawTrace);
  setInterval(drawUptime, 1000);
  connect();
});
