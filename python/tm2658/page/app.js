// The page of tm2658-web: the scope (over the WebSocket), the unit's attributes, the control
// panel and the profiles (over the JSON API). Draws on plain canvases; loads nothing else.
"use strict";

// The channels' colours, in channel order: each stands out at 3:1 or more against both the page
// (its swatch) and the plot (its trace), and any two differ by a CIELAB distance of 25 or more.
const COLORS = ["#1c9bba", "#c28800", "#e0004f", "#2652ff", "#00ab00", "#ff00d9", "#ff4d00", "#9c468a",
  "#557535", "#4d94ff", "#945743"];
const SPANS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10];
const RATES = [100, 1000, 2000, 10000, 50000, 100000, 500000, 1000000];
const GROUP_ORDER = ["Analog channels", "I/O", "Acquisition", "Configuration", "System", "Debug"];

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.includes("-") || k === "role" || k === "list" || k === "for" || k === "scope") e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
};

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
  const r = await fetch(path, init);
  if (!r.ok) throw new Error((await r.text()).trim() || r.statusText);
  return r.json();
}

// ---- Attribute rows, shared by the attributes panel and the control panel.

const rows = new Map(); // key -> {attr, value cell}
const shown = new Set(); // every attribute on the page
let datalists = 0;

function choicesOf(text) {
  if (text == null) return null;
  const t = text.trim();
  if (!t || t.includes("~")) return null;
  // The unit's lists are comma-separated, the IIO core's and the control device's blank-separated.
  const items = t.split(t.includes(",") ? "," : /\s+/).map((s) => s.trim()).filter(Boolean);
  return items.length ? items : null;
}

function showValue(cell, text) {
  cell.replaceChildren(text.includes("\n") ? el("pre", { text }) : text);
}

function showAnswer(cell, answer) {
  if ("error" in answer) {
    cell.className = "answer error";
    cell.textContent = answer.error;
  } else {
    cell.className = "answer ok";
    cell.textContent = "= " + answer.value;
  }
}

async function writeAttr(key, value) {
  try {
    return await api("api/write", { key, value });
  } catch (e) {
    return { error: e.message };
  }
}

function editor(attr, values, onAnswer) {
  const input = el("input", { "aria-label": attr.label, autocomplete: "off", spellcheck: false, "data-key": attr.key });
  const companion = attr.choices ? values[attr.choices] : null;
  const range = companion && "value" in companion ? companion.value.trim() : "";
  const items = choicesOf(range);
  if (items) {
    const id = "dl" + ++datalists;
    document.body.append(el("datalist", { id }, ...items.map((v) => el("option", { value: v }))));
    input.setAttribute("list", id);
  } else if (range.includes("~")) {
    input.placeholder = range;
  }
  const set = el("button", { type: "button", text: "Set" });
  const submit = async () => {
    set.disabled = true;
    const answer = await writeAttr(attr.key, input.value);
    set.disabled = false;
    onAnswer(answer);
  };
  input.addEventListener("keydown", (ev) => { if (ev.key === "Enter") submit(); });
  set.addEventListener("click", submit);
  return { input, set };
}

// An edit field holds the attribute's value (one line of it), and takes a new one from the unit
// (a write's answer, a refresh) unless the person is editing it.
function holdValue(input, text) {
  if (!input || document.activeElement === input || input.value !== input.dataset.was) return;
  input.value = input.dataset.was = text.split("\n")[0];
}

function attrRow(attr, values) {
  const value = el("td", { class: "value" });
  const answer = el("td", { class: "answer", "aria-live": "polite" });
  const v = values[attr.key] || { error: "not read" };
  if ("error" in v) { value.textContent = ""; showAnswer(answer, v); } else showValue(value, v.value);
  const edit = el("td", { class: "edit" });
  let field = null;
  if (attr.writable) {
    const { input, set } = editor(attr, values, (a) => {
      showAnswer(answer, a);
      if ("value" in a) {
        showValue(value, a.value);
        input.dataset.was = input.value;
        holdValue(input, a.value);
      }
    });
    input.dataset.was = "";
    holdValue(input, "value" in v ? v.value : "");
    field = input;
    edit.append(input, " ", set);
  }
  const tr = el("tr", { "data-key": attr.key }, el("th", { scope: "row", text: attr.name, title: attr.name }), value, edit, answer);
  rows.set(attr.key, { attr, value, answer, input: field, tr });
  shown.add(attr.key);
  return tr;
}

// Every table has the same columns (name, value, edit, answer), so they line up down the panel.
function attrTable(attrs, values) {
  const cols = ["name", "value", "edit", "answer"].map((c) => el("col", { class: "col-" + c }));
  return el("table", { class: "attrs" }, el("colgroup", {}, ...cols), el("tbody", {}, ...attrs.map((a) => attrRow(a, values))));
}

// ---- The attributes panel: the unit's devices, grouped as the unit groups its attributes.

function buildAttributes(model, values) {
  const panel = $("attributes");
  const filter = el("input", { type: "search", id: "attr-filter", "aria-label": "Filter attributes",
    placeholder: "filter: name or value", autocomplete: "off", spellcheck: false });
  const refresh = el("button", { type: "button", id: "attr-refresh", text: "Refresh values" });
  const count = el("span", { id: "attr-count", class: "small" });
  filter.addEventListener("input", () => filterAttributes(filter.value));
  refresh.addEventListener("click", async () => {
    refresh.disabled = true;
    try {
      await refreshRows(panelKeys());
    } finally {
      refresh.disabled = false;
    }
  });
  panel.replaceChildren(el("div", { class: "toolbar attr-tools" }, filter, refresh, count));
  for (const dev of model.devices.filter((d) => !d.control)) {
    const groups = new Map();
    const group = (name) => {
      if (!groups.has(name)) groups.set(name, []);
      return groups.get(name);
    };
    for (const s of dev.sections) {
      if (s.title === null) {
        const byGroup = new Map();
        for (const a of s.attrs) {
          if (!byGroup.has(a.group)) byGroup.set(a.group, []);
          byGroup.get(a.group).push(a);
        }
        for (const [g, attrs] of byGroup) group(g).unshift(attrTable(attrs, values));
      } else if (s.debug) {
        group("Debug").push(attrTable(s.attrs, values));
      } else {
        group(s.group).push(el("h4", { text: s.title }), attrTable(s.attrs, values));
      }
    }
    const order = [...GROUP_ORDER, ...[...groups.keys()].filter((g) => !GROUP_ORDER.includes(g))];
    const title = model.devices.filter((d) => !d.control).length > 1 ? dev.name + ": " : "";
    for (const g of order) {
      if (!groups.has(g)) continue;
      panel.append(el("details", { open: true }, el("summary", { text: title + g }), ...groups.get(g)));
    }
  }
  filterAttributes("");
}

function panelKeys() {
  return [...rows.values()].filter((r) => $("attributes").contains(r.tr)).map((r) => r.attr.key);
}

// Shows the rows whose name, label or value holds every word typed (case aside); a table, a
// channel's heading or a group with no row left is hidden with them.
function filterAttributes(text) {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  const panel = $("attributes");
  let count = 0;
  for (const r of rows.values()) {
    if (!panel.contains(r.tr)) continue;
    const hay = (r.attr.label + " " + r.value.textContent).toLowerCase();
    const hit = words.every((w) => hay.includes(w));
    r.tr.hidden = !hit;
    if (hit) count++;
  }
  for (const table of panel.querySelectorAll("table.attrs")) {
    table.hidden = !table.querySelector("tr:not([hidden])");
    const head = table.previousElementSibling;
    if (head && head.tagName === "H4") head.hidden = table.hidden;
  }
  for (const d of panel.querySelectorAll("details")) d.hidden = !d.querySelector("table.attrs:not([hidden])");
  $("attr-count").textContent = words.length ? `${count} of ${panelKeys().length} attributes` : `${count} attributes`;
  panel.dataset.shownRows = String(count);
}

// ---- The control panel: the simulated hardware's signals, lines, counters, faults, journal.

const controlRefresh = [];

function buildControl(model, values) {
  const panel = $("control");
  const dev = model.devices.find((d) => d.control);
  if (!dev) {
    $("tab-control").hidden = true;
    return;
  }
  panel.replaceChildren();
  const channels = dev.sections.filter((s) => s.channel);
  if (channels.length) {
    // One row per input; a column for each attribute the control device publishes for them.
    const names = [...new Set(channels.flatMap((s) => s.attrs.map((a) => a.name)))];
    const body = el("tbody");
    for (const s of channels) {
      const answer = el("td", { class: "answer", "aria-live": "polite" });
      const cells = [];
      const inputs = [];
      for (const n of names) {
        const a = s.attrs.find((x) => x.name === n);
        if (!a) { cells.push(el("td")); continue; }
        const v = values[a.key];
        if (!a.writable) { // a value the unit only reads out (a refusal's reason, a choice's items)
          const cell = el("td", { class: "value", "data-key": a.key });
          showValue(cell, v && "value" in v ? v.value : "");
          rows.set(a.key, { attr: a, value: cell, answer, input: null, tr: cell });
          shown.add(a.key);
          controlRefresh.push(a.key);
          cells.push(cell);
          continue;
        }
        const { input } = editor(a, values, (ans) => showAnswer(answer, ans));
        input.value = v && "value" in v ? v.value : "";
        input.dataset.was = input.value;
        inputs.push({ a, input });
        shown.add(a.key);
        cells.push(el("td", {}, input));
      }
      const set = el("button", { type: "button", text: "Set", "aria-label": "Set " + s.title + " signal" });
      set.addEventListener("click", async () => {
        // Every field that changed, in the device's order (the kind before its parameters).
        set.disabled = true;
        const done = [];
        let failed = null;
        const typed = inputs.filter(({ input }) => input.value !== input.dataset.was).map((x) => [x, x.input.value]);
        for (const [{ a, input }, value] of typed) {
          const got = await writeAttr(a.key, value);
          if ("error" in got) { failed = { error: a.name + ": " + got.error }; break; }
          input.dataset.was = input.value = got.value;
          done.push(a.name + " " + got.value);
        }
        set.disabled = false;
        showAnswer(answer, failed || { value: done.join(", ") || "unchanged" });
      });
      body.append(el("tr", {}, el("th", { scope: "row", text: s.title }), ...cells, el("td", {}, set), answer));
    }
    const head = el("tr", {}, el("th", { text: "input" }), ...names.map((n) => el("th", { text: n })), el("th"), el("th"));
    panel.append(el("details", { open: true }, el("summary", { text: "Input signals" }),
      el("table", { class: "signals" }, el("thead", {}, head), body)));
  }
  const groups = new Map();
  for (const s of dev.sections.filter((x) => !x.channel)) {
    for (const a of s.attrs) {
      if (!groups.has(a.group)) groups.set(a.group, []);
      groups.get(a.group).push(a);
      controlRefresh.push(a.key);
    }
  }
  for (const [g, attrs] of groups) {
    panel.append(el("details", { open: true }, el("summary", { text: g }), attrTable(attrs, values)));
  }
}

async function refreshRows(keys) {
  if (!keys.length) return;
  const values = await api("api/read", { keys });
  for (const [key, v] of Object.entries(values)) {
    const row = rows.get(key);
    if (!row) continue;
    if ("value" in v) {
      showValue(row.value, v.value);
      holdValue(row.input, v.value);
    }
  }
}

// Live values: while the page is visible, the attributes rows in view are read again every
// second (the latest samples, counters and status words move; a setting reads what it holds).
const inView = new Set();
const viewWatch = typeof IntersectionObserver === "undefined" ? null : new IntersectionObserver((seen) => {
  for (const e of seen) {
    if (e.isIntersecting) inView.add(e.target.dataset.key); else inView.delete(e.target.dataset.key);
  }
});

function watchRows() {
  if (!viewWatch) return;
  for (const r of rows.values()) if ($("attributes").contains(r.tr)) viewWatch.observe(r.tr);
  let busy = false;
  setInterval(async () => {
    if (busy || document.visibilityState !== "visible" || $("attributes").hidden || !inView.size) return;
    busy = true;
    try {
      await refreshRows([...inView]);
    } catch (e) {
      // the tool is gone: the status pill says so
    } finally {
      busy = false;
    }
  }, 1000);
}

// ---- A fleet: one view serves every unit, each at its own path; the selector goes to another's.

function buildFleet(model) {
  const units = model.units || [];
  const box = $("unit-select");
  if (units.length < 2) { box.hidden = true; return; }
  box.replaceChildren(...units.map((u, i) => el("option", { value: u.path, text: `unit ${i + 1}: ${u.uri}` })));
  const here = units.find((u) => u.uri === model.uri);
  if (here) box.value = here.path;
  box.hidden = false;
  box.addEventListener("change", () => { location.href = new URL(box.value, location.href).href; });
}

// ---- Profiles.

let profileKeys = null;

async function refreshProfiles() {
  const values = await api("api/read", { keys: [profileKeys.available] });
  const v = values[profileKeys.available];
  const list = $("profile-list");
  const chosen = list.value;
  list.replaceChildren(...(choicesOf("value" in v ? v.value : "") || []).map((p) => el("option", { value: p, text: p })));
  if (chosen) list.value = chosen;
}

function buildProfiles(model) {
  const dev = model.devices.find((d) => d.name === "tm2658_adc");
  const attrs = dev ? dev.sections.filter((s) => s.title === null).flatMap((s) => s.attrs) : [];
  const key = (n) => (attrs.find((a) => a.name === n) || {}).key;
  profileKeys = { load: key("IniLoad"), save: key("IniSave"), del: key("IniDelete"), available: key("IniLoadAvailable") };
  if (!profileKeys.load || !profileKeys.available) {
    $("profiles").replaceChildren(el("p", { text: "This unit keeps no profiles." }));
    return;
  }
  const answer = $("profile-answer");
  const act = async (what, k, name) => {
    if (!name) { showAnswer(answer, { error: "choose a profile first" }); return; }
    const a = await writeAttr(k, name);
    answer.className = "answer " + ("error" in a ? "error" : "ok");
    answer.textContent = what + " " + name + ": " + ("error" in a ? a.error : "done");
    await refreshProfiles();
    if (what === "load") await refreshRows([...rows.keys()].filter((x) => !controlRefresh.includes(x)));
  };
  $("profile-load").addEventListener("click", () => act("load", profileKeys.load, $("profile-list").value));
  $("profile-delete").addEventListener("click", () => act("delete", profileKeys.del, $("profile-list").value));
  $("profile-save").addEventListener("click", () => act("save", profileKeys.save, $("profile-name").value.trim()));
  $("profile-refresh").addEventListener("click", refreshProfiles);
  refreshProfiles();
}

// ---- Tabs.

function setupTabs() {
  const tabs = [...document.querySelectorAll("nav.tabs [role=tab]")];
  for (const t of tabs) {
    t.addEventListener("click", () => {
      for (const o of tabs) {
        o.setAttribute("aria-selected", String(o === t));
        $(o.getAttribute("aria-controls")).hidden = o !== t;
      }
      if (t.id === "tab-control") refreshRows(controlRefresh);
      if (t.id === "tab-profiles" && profileKeys && profileKeys.available) refreshProfiles();
    });
  }
  setInterval(() => { if (!$("control").hidden) refreshRows(controlRefresh).catch(() => {}); }, 2000);
}

// ---- The scope.

const scope = { state: null, frame: null, frameState: undefined, lastSeq: 0, lost: 0, frames: 0, ws: null, ranges: {}, drawn: true };

function columns() {
  return Math.max(16, Math.round($("trace").clientWidth * (window.devicePixelRatio || 1)));
}

function send(m) {
  if (scope.ws && scope.ws.readyState === WebSocket.OPEN) scope.ws.send(JSON.stringify(m));
}

function sendScope(changes) {
  const s = scope.state;
  send(Object.assign({ type: "scope", selected: s.selected, running: s.running, span: s.span, columns: columns() }, changes));
}

function connect() {
  const url = new URL("ws", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(url.href);
  ws.binaryType = "arraybuffer";
  scope.ws = ws;
  ws.onopen = () => send({ type: "hello", columns: columns() });
  ws.onmessage = (ev) => {
    if (typeof ev.data !== "string") { onFrame(ev.data); return; }
    const m = JSON.parse(ev.data);
    if (m.type === "state") onState(m);
    else if (m.type === "error") setStatus("error", m.message);
  };
  ws.onclose = () => {
    if (scope.ws !== ws) return; // closed on purpose
    showScopeState("tool-gone", "the connection to tm2658-web is lost; trying again");
    setTimeout(() => { if (scope.ws === ws) connect(); }, 1000);
  };
}

// A page left for another (even one kept in the browser's back-forward cache) stops viewing the
// stream, so the tool gives the stream up when no page is left; it views again when shown.
window.addEventListener("pagehide", () => {
  const ws = scope.ws;
  scope.ws = null;
  if (ws) ws.close();
});
window.addEventListener("pageshow", (ev) => { if (ev.persisted && !scope.ws) connect(); });

function setStatus(kind, text) {
  const s = $("stream-status");
  s.className = kind;
  s.textContent = text;
}

// What the scope shows, one of: streaming, waiting (the stream is open or opening, no samples or
// no trigger yet), stopped (stopped, or no channel chosen), busy (another program holds the
// buffer), unit-gone (the unit cannot be read) and tool-gone (this page lost tm2658-web). The
// pill, the Start/Stop button and the plots agree: outside streaming the last frame is kept
// but dimmed and labelled with what happened.
const SCOPE_LABEL = { waiting: "waiting", stopped: "stopped: last frame", busy: "stream busy: last frame",
  "unit-gone": "unit gone: last frame", "tool-gone": "tm2658-web gone: last frame" };

function showScopeState(view, text) {
  setStatus(view, text);
  const plots = document.querySelector(".plots");
  plots.dataset.state = view;
  plots.dataset.label = SCOPE_LABEL[view] || "";
  document.body.dataset.scope = view;
  const run = $("run");
  const live = scope.state && scope.state.running && scope.state.selected.length > 0;
  run.textContent = live && view !== "tool-gone" ? "Stop" : "Start";
  run.disabled = view === "tool-gone";
}

// The shared state's status, and a frame header's `state` where it has one, as a view.
function scopeView(s, frameState) {
  if (!s.running || !s.selected.length) return "stopped";
  if (frameState === "gone") return "unit-gone";
  if (s.status === "busy") return "busy";
  if (s.status === "error") return "unit-gone";
  if (s.status === "stopped") return "stopped";
  if (frameState === "stopped") return "stopped";
  if (s.status === "running" && frameState !== "waiting") return "streaming";
  return "waiting";
}

const STATUS_TEXT = { streaming: "streaming", stopped: "stopped", waiting: "starting the stream…" };

function showState(frameState) {
  const s = scope.state;
  if (!s) return;
  const view = scopeView(s, frameState);
  let text = s.message || STATUS_TEXT[view] || view;
  if (view === "stopped") text = s.selected.length ? "stopped" : "stopped: no channel chosen";
  showScopeState(view, text);
}

function onState(s) {
  const first = !scope.state;
  scope.state = s;
  showState(scope.frameState);
  const box = $("scope-channels");
  if (first || box.childElementCount !== s.channels.length) {
    box.replaceChildren(...s.channels.map((c, i) => {
      const cb = el("input", { type: "checkbox", value: c.id });
      cb.addEventListener("change", () => {
        const sel = [...box.querySelectorAll("input:checked")].map((x) => x.value);
        sendScope({ selected: sel });
      });
      return el("label", {}, cb, el("span", { class: "swatch", style: "background:" + COLORS[i % COLORS.length] }), c.name);
    }));
  }
  for (const cb of box.querySelectorAll("input")) cb.checked = s.selected.includes(cb.value);
  const span = $("scope-span");
  if (!span.childElementCount) {
    span.append(...SPANS.map((v) => el("option", { value: String(v), text: v < 1 ? v * 1000 + " ms" : v + " s" })));
  }
  span.value = String(s.span);
  if (s.rate) shownValue($("scope-rate"), String(s.rate));
  shownValue($("trigger-level"), String(s.trigger.level));
  setSelect($("trigger-mode"), s.trigger.mode);
  setSelect($("trigger-source"), s.trigger.source);
}

// The scope's fields show the shared state until the person changes them: from then on what
// they hold is what the person chose, until it is written (or the page loads anew).
const edited = new Set();

function shownValue(field, value) {
  if (!edited.has(field.id) && document.activeElement !== field) field.value = value;
}

function setSelect(select, value) {
  if (!value) return;
  if (![...select.options].some((o) => o.value === value)) select.append(el("option", { value, text: value }));
  shownValue(select, value);
}

function onFrame(buffer) {
  let head;
  try {
    head = parseFrame(buffer);
  } catch (e) {
    setStatus("error", e.message);
    return;
  }
  send({ type: "ack", seq: head.seq }); // the tool sends the next frame once this one is taken
  // Frames say what the stream does; one that says otherwise than the shared state (the unit went
  // away between two state messages) sets the pill.
  if (typeof head.state === "string" && scope.frameState !== head.state) {
    scope.frameState = head.state;
    showState(head.state);
  }
  if (scope.lastSeq && head.seq > scope.lastSeq + 1) scope.lost += head.seq - scope.lastSeq - 1;
  scope.lastSeq = head.seq;
  scope.frames++;
  // A frame without samples (stopped, waiting, unit gone) leaves the last one with samples on the
  // plots, dimmed and labelled by the state.
  if (!head.channels.length && scope.frame && scope.frame.channels.length) return;
  scope.frame = head;
  if (scope.drawn) {
    scope.drawn = false;
    requestAnimationFrame(draw);
  }
}

function color(id) {
  const i = scope.state ? scope.state.channels.findIndex((c) => c.id === id) : 0;
  return COLORS[Math.max(0, i) % COLORS.length];
}

function fit(canvas) {
  const r = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * r), h = Math.round(canvas.clientHeight * r);
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const g = canvas.getContext("2d");
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h, r };
}

// A range that holds [lo, hi] in steps of 1, 2 or 5, kept until the data leaves it or fills
// less than a fifth of it, so the axes do not jump with every frame.
function niceRange(name, lo, hi) {
  const old = scope.ranges[name];
  if (old && lo >= old[0] && hi <= old[1] && (hi - lo) > 0.2 * (old[1] - old[0])) return old;
  if (!(hi > lo)) { const m = Math.max(Math.abs(lo), 1e-3) * 0.1; lo -= m; hi += m; }
  const pad = (hi - lo) * 0.1;
  const step = nice((hi - lo + 2 * pad) / 8);
  const r = [Math.floor((lo - pad) / step) * step, Math.ceil((hi + pad) / step) * step, step];
  scope.ranges[name] = r;
  return r;
}

function nice(x) {
  const e = Math.pow(10, Math.floor(Math.log10(x)));
  const f = x / e;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * e;
}

function fmt(v, unit) {
  if (v === null || v === undefined || !isFinite(v)) return "—";
  const a = Math.abs(v);
  if (a === 0) return "0 " + unit;
  if (unit === "counts") return a >= 1e6 ? v.toExponential(4) : (Math.round(v * 100) / 100).toString();
  const [scale, prefix] = a >= 1 ? [1, ""] : a >= 1e-3 ? [1e-3, "m"] : [1e-6, "µ"];
  const x = v / scale;
  const decimals = Math.min(3, Math.max(0, 3 - Math.floor(Math.log10(Math.abs(x)))));
  return x.toFixed(decimals) + " " + prefix + unit;
}

function fmtHz(v) {
  if (v === null || v === undefined || !isFinite(v)) return "—";
  if (v >= 1e6) return (v / 1e6).toFixed(4) + " MHz";
  if (v >= 1e3) return (v / 1e3).toFixed(4) + " kHz";
  return v.toFixed(2) + " Hz";
}

// The plots follow every frame; the text beside them (measurements, frame counts) at most every
// TEXT_MS, which a reader cannot follow faster anyway, and the last frame's always. What the
// trace is (its samples, span, rate, trigger) is said at once, with the plot that shows it.
const TEXT_MS = 200;
const text = { at: -Infinity, timer: null, what: null };

function traceWhat(f) {
  return f.samples ? `${f.samples} samples in ${fmtS(f.span)} at ${f.rate} Hz${f.triggered ? ", triggered" : ""}` : "";
}

function draw() {
  scope.drawn = true;
  const f = scope.frame;
  if (!f) return;
  drawTraces(f);
  drawSpectrum(f);
  const wait = text.at + TEXT_MS - performance.now();
  if (wait <= 0 || traceWhat(f) !== text.what) drawText();
  else if (text.timer === null) text.timer = setTimeout(drawText, wait);
}

function drawText() {
  clearTimeout(text.timer);
  text.timer = null;
  text.at = performance.now();
  const f = scope.frame;
  if (!f) return;
  drawMeasurements(f);
  text.what = traceWhat(f);
  setText($("frame-stats"), f.samples ? `${text.what} · ${scope.frames} display updates, ${scope.lost} lost` : "no samples yet");
}

// Sets an element's text only when it changes: a write of the same text still costs a layout.
function setText(e, t) {
  if (e.textContent !== t) { e.textContent = t; return true; }
  return false;
}

function fmtS(s) { return s < 1 ? (s * 1000).toPrecision(3) + " ms" : s.toPrecision(3) + " s"; }

// ---- The trace and the spectrum: plots inside margins that hold their labels, so no trace
// ever covers a label. What was labelled is kept on the canvas (data-labels) for the tests.

const GRID = "#2a3b48", LABEL = "#8fa3b2", DIVISIONS = 10, ROWS = 8;

function plotArea(w, h, r, right) {
  return { x0: 64 * r, x1: w - (right ? 64 : 10) * r, y0: 8 * r, y1: h - 20 * r };
}

function label(g, text, x, y, align) {
  g.textAlign = align;
  g.fillText(text, x, y);
}

// A range symmetric about zero (volts: a scope's range), in steps of 1, 2 or 5 per division;
// kept until the data leaves it or fills less than a fifth of it, so it does not jump.
function symmetricRange(name, lo, hi) {
  const top = Math.max(Math.abs(lo), Math.abs(hi), 1e-6);
  const old = scope.ranges[name];
  if (old && top <= old[1] && top > 0.2 * old[1]) return old;
  const step = nice(top * 1.1 / (ROWS / 2));
  const r = [-step * ROWS / 2, step * ROWS / 2, step];
  scope.ranges[name] = r;
  return r;
}

// Eight rows of a whole number of counts each (1, 2 or 5 of a power of ten) that hold [lo, hi],
// kept while the data stays inside and fills more than a fifth of it.
function countsRange(lo, hi) {
  const old = scope.ranges["trace-counts"];
  if (old && lo >= old[0] && hi <= old[1] && (hi - lo) > 0.2 * (old[1] - old[0])) return old;
  let step = Math.max(1, nice(Math.max(hi - lo, 1) * 1.1 / ROWS)), base;
  for (;;) {
    base = Math.round((lo + hi) / 2 / step) * step - (ROWS / 2) * step;
    if (base <= lo && base + ROWS * step >= hi) break;
    step = nice(step * 1.5);
  }
  return (scope.ranges["trace-counts"] = [base, base + ROWS * step, step]);
}

// What the trace shows beside its samples: the plot area, the scales, every label and the
// trigger's marks, worked out for one frame; `key` changes only when any of them does.
function traceLayout(f, w, h, r) {
  const drawn = { time: [], volts: [], counts: [], trigger: null };
  const volts = f.channels.filter((c) => c.unit !== "counts"), counts = f.channels.filter((c) => c.unit === "counts");
  const a = plotArea(w, h, r, volts.length && counts.length);
  const pw = a.x1 - a.x0, ph = a.y1 - a.y0;
  // Volts on the left scale; counts on the right one (or the left when alone), each its own
  // range over the same eight rows of the grid.
  const scales = [];
  if (volts.length) {
    scales.push({ unit: "V", chans: volts, side: "left",
      yr: symmetricRange("trace-V", Math.min(...volts.map((c) => c.min)), Math.max(...volts.map((c) => c.max))) });
  }
  if (counts.length) {
    scales.push({ unit: "counts", chans: counts, side: volts.length ? "right" : "left",
      yr: countsRange(Math.min(...counts.map((c) => c.min)), Math.max(...counts.map((c) => c.max))) });
  }
  const labels = [];
  for (let i = 0; i <= ROWS; i++) {
    const py = a.y1 - (i / ROWS) * ph;
    for (const s of scales) {
      const v = s.yr[0] + i * (s.yr[1] - s.yr[0]) / ROWS;
      const text = fmt(Math.abs(v) < s.yr[2] / 1e6 ? 0 : v, s.unit);
      labels.push([text, s.side === "left" ? a.x0 - 4 * r : a.x1 + 4 * r, py + 4 * r, s.side === "left" ? "right" : "left"]);
      drawn[s.unit === "V" ? "volts" : "counts"].push(text);
    }
  }
  // Time per division, from the trigger's crossing when the trace stands on one.
  const at = f.trigger && f.trigger.at !== null && f.trigger.at !== undefined ? f.trigger.at : null;
  for (let i = 0; i <= DIVISIONS; i++) {
    const px = a.x0 + (i / DIVISIONS) * pw;
    const text = fmtT((i / DIVISIONS) * f.span - (at || 0), f.span / DIVISIONS);
    labels.push([text, Math.min(Math.max(px, a.x0 + 20 * r), a.x1 - 20 * r), h - 5 * r, "center"]);
    drawn.time.push(text);
  }
  let trig = null;
  if (f.trigger) { // its level on its channel's scale, and the crossing's position
    const t = f.trigger;
    const chan = f.channels.find((c) => c.id === t.channel);
    const s = scales.find((x) => x.unit === (chan ? chan.unit : "V")) || scales[0];
    const py = Math.round(a.y1 - (t.level - s.yr[0]) / (s.yr[1] - s.yr[0]) * ph);
    const inside = py >= a.y0 && py <= a.y1;
    const px = at !== null ? Math.round(a.x0 + (at / f.span) * pw) : null;
    trig = { col: chan ? color(chan.id) : LABEL, py, inside, px };
    drawn.trigger = { level: t.level, y: inside ? py : null, x: px, mode: t.mode };
  }
  return { a, pw, ph, scales, labels, at, trig, drawn, key: JSON.stringify([w, h, r, labels, trig, at !== null && at / f.span]) };
}

// The grid, the pre-trigger shade and the trigger's marks inside the plot area.
function drawTraceGrid(g, L, f, r) {
  const { a, pw, ph } = L;
  if (L.at !== null) {
    g.fillStyle = "rgba(143, 163, 178, 0.08)";
    g.fillRect(a.x0, a.y0, (L.at / f.span) * pw, ph);
  }
  g.lineWidth = 1;
  g.strokeStyle = GRID;
  g.beginPath();
  for (let i = 0; i <= ROWS; i++) {
    const py = Math.round(a.y1 - (i / ROWS) * ph) + 0.5;
    g.moveTo(a.x0, py); g.lineTo(a.x1, py);
  }
  for (let i = 0; i <= DIVISIONS; i++) {
    const px = Math.round(a.x0 + (i / DIVISIONS) * pw) + 0.5;
    g.moveTo(px, a.y0); g.lineTo(px, a.y1);
  }
  g.stroke();
  const t = L.trig;
  if (!t) return;
  g.strokeStyle = t.col; g.fillStyle = t.col; g.lineWidth = Math.max(1, Math.round(r));
  g.setLineDash([6 * r, 4 * r]);
  if (t.inside) { g.beginPath(); g.moveTo(a.x0, t.py); g.lineTo(a.x1, t.py); g.stroke(); }
  if (t.px !== null) { g.beginPath(); g.moveTo(t.px, a.y0); g.lineTo(t.px, a.y1); g.stroke(); }
  g.setLineDash([]);
  if (t.px !== null) {
    g.beginPath(); g.moveTo(t.px, a.y0 + 8 * r); g.lineTo(t.px - 5 * r, a.y0); g.lineTo(t.px + 5 * r, a.y0); g.fill();
  }
}

// The labels in the margins, and the trigger level's marker at the left edge (an arrow at the
// edge when the level is off the scale).
function drawTraceLabels(g, L, r) {
  g.font = `${11 * r}px monospace`;
  g.fillStyle = LABEL;
  for (const [text, x, y, align] of L.labels) label(g, text, x, y, align);
  const t = L.trig, a = L.a;
  if (!t) return;
  const ly = Math.min(Math.max(t.py, a.y0), a.y1);
  g.fillStyle = t.col;
  g.beginPath(); g.moveTo(a.x0, ly); g.lineTo(a.x0 - 8 * r, ly - 5 * r); g.lineTo(a.x0 - 8 * r, ly + 5 * r); g.fill();
}

// The trace of about a column a pixel is set pixel by pixel into the plot area alone (a path of
// that many segments costs the browser far more to stroke), over the grid kept as pixels; the
// labels around it are drawn again only when one of them changes.
const tracePlot = { key: null, image: null, words: null, grid: null };

function drawTraces(f) {
  const canvas = $("trace");
  const r = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * r), h = Math.round(canvas.clientHeight * r);
  if (!f.channels.length) {
    if (tracePlot.key !== "") { fit(canvas); canvas.dataset.labels = JSON.stringify({ time: [], volts: [], counts: [], trigger: null }); }
    tracePlot.key = "";
    return;
  }
  const L = traceLayout(f, w, h, r);
  const { a, pw } = L;
  const pixels = f.channels.every((c) => c.columns >= 0.75 * pw);
  if (!pixels) { // few columns: each trace a path over the whole redrawn canvas
    tracePlot.key = null;
    const { g } = fit(canvas);
    drawTraceGrid(g, L, f, r);
    g.save();
    g.beginPath(); g.rect(a.x0, a.y0, pw, L.ph); g.clip();
    for (const s of L.scales) {
      const y = (v) => a.y1 - (v - s.yr[0]) / (s.yr[1] - s.yr[0]) * L.ph;
      for (const c of s.chans) {
        g.strokeStyle = color(c.id); g.lineWidth = Math.max(1, r);
        const n = c.columns;
        g.beginPath();
        for (let i = 0; i < n; i++) {
          const px = a.x0 + (n > 1 ? (i / (n - 1)) * pw : 0), y0 = y(c.maxs[i]), y1 = y(c.mins[i]);
          if (i === 0) g.moveTo(px, (y0 + y1) / 2);
          g.lineTo(px, y0); g.lineTo(px, Math.max(y1, y0 + 1));
        }
        g.stroke();
      }
    }
    g.restore();
    drawTraceLabels(g, L, r);
    canvas.dataset.labels = JSON.stringify(L.drawn);
    return;
  }
  const px0 = Math.ceil(a.x0), py0 = Math.ceil(a.y0), px1 = Math.floor(a.x1), py1 = Math.floor(a.y1);
  const b = tracePlot;
  if (b.key !== L.key) {
    const { g } = fit(canvas);
    drawTraceLabels(g, L, r);
    canvas.dataset.labels = JSON.stringify(L.drawn);
    const grid = document.createElement("canvas");
    grid.width = px1 - px0 + 1; grid.height = py1 - py0 + 1;
    const gg = grid.getContext("2d");
    gg.translate(-px0, -py0);
    drawTraceGrid(gg, L, f, r);
    b.image = gg.getImageData(0, 0, grid.width, grid.height);
    b.words = new Uint32Array(b.image.data.buffer);
    b.grid = b.words.slice();
    b.key = L.key;
  }
  b.words.set(b.grid);
  const area = { x0: a.x0 - px0, x1: a.x1 - px0, y0: 0, y1: py1 - py0, width: b.image.width };
  for (const s of L.scales) {
    const y = (v) => a.y1 - py0 - (v - s.yr[0]) / (s.yr[1] - s.yr[0]) * L.ph;
    for (const c of s.chans) plotColumns(b.words, c, area, y);
  }
  canvas.getContext("2d").putImageData(b.image, px0, py0);
}

// Each column a vertical run from its least to its greatest sample, reaching the run before it
// so the trace is unbroken.
function plotColumns(words, c, a, y) {
  const hex = color(c.id), w = a.width;
  const rgb = parseInt(hex.slice(1), 16);
  const word = (0xff000000 | ((rgb & 0xff) << 16) | (rgb & 0xff00) | (rgb >> 16)) >>> 0; // RGBA bytes, little-endian
  const n = c.columns, top = a.y0, bottom = a.y1;
  const x0 = a.x0, scale = (a.x1 - a.x0) / Math.max(1, n - 1), last = w - 1;
  let lastHi = null, lastLo = null;
  for (let i = 0; i < n; i++) {
    let hi = Math.round(y(c.maxs[i])), lo = Math.round(y(c.mins[i]));
    if (isNaN(hi) || isNaN(lo)) { lastHi = null; continue; }
    if (hi > lo) { const t = hi; hi = lo; lo = t; }
    let from = hi, to = lo;
    if (lastHi !== null) { from = Math.min(from, lastLo); to = Math.max(to, lastHi); }
    lastHi = hi; lastLo = lo;
    from = Math.max(top, from); to = Math.min(bottom, to);
    const px = Math.min(last, Math.max(0, Math.round(x0 + i * scale)));
    for (let py = from, k = from * w + px; py <= to; py++, k += w) words[k] = word;
  }
}

// A time label of a division (`step` s long): the unit and decimals the step needs.
function fmtT(t, step) {
  const [scale, unit] = step >= 1 ? [1, "s"] : step >= 1e-3 ? [1e-3, "ms"] : [1e-6, "µs"];
  const v = t / scale, st = step / scale;
  const decimals = Math.max(0, Math.min(3, -Math.floor(Math.log10(st) + 1e-9)));
  const shown = Number(v.toFixed(decimals));
  return (shown === 0 ? 0 : shown).toFixed(decimals) + " " + unit; // never "-0"
}

// Frequency ticks of a log axis from lo to hi: 1, 2 and 5 of each decade.
function logTicks(lo, hi) {
  const out = [];
  for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); e++) {
    for (const m of [1, 2, 5]) {
      const v = m * Math.pow(10, e);
      if (v >= lo && v <= hi) out.push({ v, major: m === 1 });
    }
  }
  return out;
}

function fmtTick(v) {
  const [scale, unit] = v >= 1e6 ? [1e6, "MHz"] : v >= 1e3 ? [1e3, "kHz"] : [1, "Hz"];
  return +(v / scale).toPrecision(3) + " " + unit;
}

// The spectrum is measured anew a few times a second: a frame that brings the same one (and the
// same canvas size) leaves it as drawn.
const spectrumShown = { sig: null, data: [] };

function sameSpectrum(f) {
  const canvas = $("spectrum"), r = window.devicePixelRatio || 1;
  const sig = [canvas.clientWidth * r, canvas.clientHeight * r, f.spectrum_lo, f.spectrum_hz,
    f.channels.map((c) => c.id).join(",")].join(" ");
  const data = f.channels.map((c) => c.spectrum);
  const same = sig === spectrumShown.sig && data.every((d, i) => {
    const old = spectrumShown.data[i];
    if (old.length !== d.length) return false;
    for (let k = 0; k < d.length; k++) if (old[k] !== d[k]) return false;
    return true;
  });
  if (same) return true;
  spectrumShown.sig = sig;
  spectrumShown.data = data.map((d) => d.slice());
  return false;
}

function drawSpectrum(f) {
  if (sameSpectrum(f)) return;
  const canvas = $("spectrum");
  const { g, w, h, r } = fit(canvas);
  const drawn = { freq: [], db: [], unit: "dB re 1 V" };
  canvas.dataset.labels = JSON.stringify(drawn);
  if (!f.channels.length || !(f.spectrum_hz > f.spectrum_lo && f.spectrum_lo > 0)) return;
  const a = plotArea(w, h, r, false);
  const pw = a.x1 - a.x0, ph = a.y1 - a.y0;
  let top = -Infinity;
  for (const c of f.channels) for (const v of c.spectrum) top = Math.max(top, v);
  const hi = Math.ceil(20 * Math.log10(Math.max(top, 1e-12)) / 20) * 20 + 10;
  const yr = [hi - 120, hi, 20];
  const lo = Math.log10(f.spectrum_lo), span = Math.log10(f.spectrum_hz) - lo;
  const fx = (v) => a.x0 + (Math.log10(v) - lo) / span * pw;
  g.font = `${11 * r}px monospace`; g.lineWidth = 1; g.strokeStyle = GRID; g.fillStyle = LABEL;
  for (let y = yr[0]; y <= yr[1]; y += yr[2]) {
    const py = a.y1 - (y - yr[0]) / (yr[1] - yr[0]) * ph;
    g.beginPath(); g.moveTo(a.x0, py); g.lineTo(a.x1, py); g.stroke();
    label(g, y.toFixed(0), a.x0 - 4 * r, py + 4 * r, "right");
    drawn.db.push(y.toFixed(0));
  }
  g.save(); g.translate(12 * r, (a.y0 + a.y1) / 2); g.rotate(-Math.PI / 2);
  label(g, "dB re 1 V", 0, 0, "center");
  g.restore();
  let lastRight = -Infinity;
  for (const t of logTicks(f.spectrum_lo, f.spectrum_hz)) {
    const px = fx(t.v);
    g.strokeStyle = t.major ? "#3b5263" : GRID;
    g.beginPath(); g.moveTo(px, a.y0); g.lineTo(px, a.y1); g.stroke();
    const text = fmtTick(t.v), tw = g.measureText(text).width;
    const cx = Math.min(Math.max(px, a.x0 + tw / 2), a.x1 - tw / 2);
    if (cx - tw / 2 > lastRight + 6 * r) { // ticks too close for their labels keep only the line
      label(g, text, cx, h - 5 * r, "center");
      drawn.freq.push(text);
      lastRight = cx + tw / 2;
    }
  }
  g.save();
  g.beginPath(); g.rect(a.x0, a.y0, pw, ph); g.clip();
  for (const c of f.channels) {
    g.strokeStyle = color(c.id); g.lineWidth = Math.max(1, r);
    g.beginPath();
    const n = c.bins;
    for (let i = 0; i < n; i++) {
      const db = 20 * Math.log10(Math.max(c.spectrum[i], 1e-12));
      const px = a.x0 + (n > 1 ? i / (n - 1) : 0) * pw, py = a.y1 - (db - yr[0]) / (yr[1] - yr[0]) * ph;
      if (i === 0) g.moveTo(px, py); else g.lineTo(px, py);
    }
    g.stroke();
  }
  g.restore();
  canvas.dataset.labels = JSON.stringify(drawn);
}

const MEASURES = [["mean", "mean"], ["rms", "RMS"], ["min", "min"], ["max", "max"], ["pp", "p-p"], ["freq", "freq"],
  ["amplitude", "ampl"]];

function drawMeasurements(f) {
  const box = $("measurements");
  const ids = f.channels.map((c) => c.id).join(",");
  if (box.dataset.ids !== ids) {
    box.dataset.ids = ids;
    box.replaceChildren(...f.channels.map((c) => {
      const dl = el("dl", { class: "meas", "aria-label": c.name + " measurements" },
        el("span", { class: "name", text: c.name }));
      dl.style.borderLeftColor = color(c.id);
      for (const [k, label] of MEASURES) dl.append(el("dt", { text: label }), el("dd", { "data-measure": k }));
      return dl;
    }));
  }
  f.channels.forEach((c, i) => {
    const dl = box.children[i];
    for (const dd of dl.querySelectorAll("dd")) { // the value behind the text changes with the text
      const k = dd.dataset.measure;
      if (setText(dd, k === "freq" ? fmtHz(c.freq) : fmt(c[k], c.unit)) || dd.dataset.value === undefined) {
        dd.dataset.value = c[k] === null ? "" : String(c[k]);
      }
    }
  });
}

function setupScope(model) {
  // Start with no channel chosen takes the first; Stop stops.
  $("run").addEventListener("click", () => {
    const s = scope.state;
    if (!s) return;
    if (s.running && s.selected.length) sendScope({ running: false });
    else sendScope({ running: true, selected: s.selected.length ? s.selected : s.channels.slice(0, 1).map((c) => c.id) });
  });
  $("scope-span").addEventListener("change", (e) => sendScope({ span: Number(e.target.value) }));
  $("rate-choices").append(...RATES.map((v) => el("option", { value: String(v) })));
  const dev = model.devices.find((d) => d.name === "tm2658_adc");
  const attrs = dev.sections.filter((s) => s.title === null).flatMap((s) => s.attrs);
  const key = (n) => (attrs.find((a) => a.name === n) || {}).key;
  const answer = $("scope-answer");
  const report = (what, a) => {
    answer.className = "answer " + ("error" in a ? "error" : "ok");
    answer.textContent = "error" in a ? what + ": " + a.error : what + " = " + a.value;
    return !("error" in a);
  };
  // Enter or leaving the field writes the rate, once.
  $("scope-rate").addEventListener("keydown", (e) => { if (e.key === "Enter") e.target.blur(); });
  $("scope-rate").addEventListener("change", async () => {
    const a = await writeAttr(key("SamplingFrequency"), $("scope-rate").value);
    edited.delete("scope-rate");
    if (report("SamplingFrequency", a)) $("scope-rate").value = a.value;
  });
  api("api/read", { keys: [key("TriggerModeAvailable"), key("TriggerSourceAvailable")].filter(Boolean) }).then((v) => {
    for (const [id, k] of [["trigger-mode", "TriggerModeAvailable"], ["trigger-source", "TriggerSourceAvailable"]]) {
      const got = v[key(k)];
      const items = got && "value" in got ? choicesOf(got.value) || [] : [];
      $(id).replaceChildren(...items.map((x) => el("option", { value: x, text: x })));
      if (scope.state) setSelect($(id), id === "trigger-mode" ? scope.state.trigger.mode : scope.state.trigger.source);
    }
  });
  // The unit's own trigger: mode and source are device attributes, the level belongs to the
  // source channel (volts for AIN, counts for MIN; a digital line has none).
  for (const id of ["scope-rate", "trigger-level", "trigger-mode", "trigger-source"]) {
    for (const ev of ["input", "change"]) $(id).addEventListener(ev, () => edited.add(id));
  }
  // What the fields hold when Apply is pressed is written, the level first (to the source
  // channel's own TriggerLevel), so a level the unit refuses leaves its trigger as it was; the
  // page then shows what the unit answered for each, or the first refusal.
  const apply = $("trigger-apply");
  apply.addEventListener("click", async () => {
    const mode = $("trigger-mode").value, source = $("trigger-source").value, typed = $("trigger-level").value;
    const chan = dev.sections.find((s) => s.title === source);
    const level = chan && chan.attrs.find((a) => a.name === "TriggerLevel");
    const writes = [[source + " TriggerLevel", level && level.key, typed], ["TriggerSource", key("TriggerSource"), source],
      ["TriggerMode", key("TriggerMode"), mode]].filter((w) => w[1]);
    apply.disabled = true;
    const got = {};
    try {
      for (const [what, k, value] of writes) {
        const a = await writeAttr(k, value);
        if ("error" in a) { report(what, a); return; }
        got[what] = a.value;
      }
    } finally {
      apply.disabled = false;
      for (const id of ["trigger-level", "trigger-mode", "trigger-source"]) edited.delete(id);
      send({ type: "restart" });
    }
    answer.className = "answer ok";
    answer.textContent = "trigger: " + got.TriggerMode + " on " + got.TriggerSource +
      (level ? " at " + got[source + " TriggerLevel"] : "");
    if (level) $("trigger-level").value = got[source + " TriggerLevel"];
  });
  window.addEventListener("resize", () => send({ type: "hello", columns: columns() }));
  connect();
}

async function main() {
  setupTabs();
  let data;
  try {
    data = await api("api/model");
  } catch (e) {
    $("attributes").replaceChildren(el("p", { class: "answer error", text: "The unit cannot be read: " + e.message }));
    return;
  }
  $("unit-uri").textContent = data.uri;
  buildFleet(data);
  setupScope(data);
  buildAttributes(data, data.values);
  buildControl(data, data.values);
  buildProfiles(data);
  watchRows();
  document.body.dataset.attributes = String(shown.size);
  document.body.dataset.readyMs = String(Math.round(performance.now())); // for the benchmark
  document.body.dataset.ready = "1";
}

main();
