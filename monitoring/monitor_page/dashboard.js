// The dashboard: one snapshot a second over the /live WebSocket. The charts
// come from the proxy: its last five minutes at once (/history), then the
// newest sample of each snapshot (`rates`).
"use strict";

const HISTORY_POINTS = 300;  // five minutes at one sample a second
const KEPT_SAMPLES = 60;
const SHOWN_TEXT = 20000;    // characters of one pretty-printed sample
const COLOURS = ["#1565c0", "#2e7d32", "#e08a00", "#8e24aa", "#00838f", "#c62828"];
// Series that coincide (aoa, cl_aoa and hadm packets at one rate) stay told
// apart: the chart draws its first series on top, so each later one is drawn
// wider beneath it and shows as a band of its own colour along its edges.
function lineWidth(index) { return 1.5 + index; }

// Laid out from the proxy's list of metrics (/metric_list): the charts' series
// are the label values of backend_messages and packets_sent, the tables' rows
// those of the metrics shown there.
let MESSAGE_KINDS = [];
let FEATURES = [];
let COUNTER_ROWS = [];
let CAPTURE_ROWS = [];
let FOLDER_ROWS = [];

// One row per label value ("caption · value"), per pair of values with a
// second label, or one for a metric without a label.
function rowsOf(metric) {
  if (!metric.label) return [[metric.caption, metric.key]];
  const seconds = metric.second_label ? metric.second_values : [null];
  return metric.values.flatMap((v) => seconds.map((w) => [
    (metric.caption ? metric.caption + " · " : "") + v + (w === null ? "" : " · " + w),
    metric.key + "." + v + (w === null ? "" : "." + w),
  ]));
}

function layOut(list) {
  const byKey = Object.fromEntries(list.map((m) => [m.key, m]));
  MESSAGE_KINDS = byKey.backend_messages.values;
  FEATURES = byKey.packets_sent.values;
  COUNTER_ROWS = list.filter((m) => m.shown === "problems").flatMap(rowsOf);
  CAPTURE_ROWS = list.filter((m) => m.shown === "captures").flatMap(rowsOf);
  FOLDER_ROWS = list.filter((m) => m.shown === "capture_folder").flatMap(rowsOf);
}

function figure(snapshot, path) {
  return path.split(".").reduce((value, key) => (value == null ? undefined : value[key]), snapshot);
}

function rateText(value) {
  return value.toLocaleString("en", { maximumFractionDigits: value < 10 ? 2 : 1 });
}

// A chart of rates: one series per key, a legend that hides a series when
// clicked, the unit on the y axis, exact values in the tooltip, and a
// button that turns the y axis logarithmic where one series dwarfs another.
function makeChart(id, names, keys, unit) {
  const canvas = document.getElementById(id);
  canvas.dataset.points = "0";
  const chart = new Chart(canvas, {
    type: "line",
    data: {
      labels: [],
      datasets: names.map((name, i) => ({
        label: name, data: [], borderColor: COLOURS[i % COLOURS.length],
        backgroundColor: COLOURS[i % COLOURS.length], borderWidth: lineWidth(i), pointRadius: 0, tension: 0.2,
      })),
    },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      interaction: { mode: "index", intersect: false },
      scales: {
        y: { type: "linear", beginAtZero: true, title: { display: true, text: unit } },
        x: { ticks: { maxTicksLimit: 8 }, title: { display: true, text: "local time" } },
      },
      plugins: {
        legend: { display: names.length > 1, labels: { boxWidth: 24 } },
        tooltip: { callbacks: { label: (item) => item.dataset.label + ": " + rateText(item.parsed.y) + " " + unit } },
      },
    },
  });
  const button = canvas.closest("figure").querySelector("button.scale");
  if (button) {
    button.addEventListener("click", () => {
      const logarithmic = chart.options.scales.y.type === "linear";
      // A rate of 0 has no place on a logarithmic axis: it is left out there.
      chart.options.scales.y = logarithmic
        ? { type: "logarithmic", title: { display: true, text: unit + " (log)" } }
        : { type: "linear", beginAtZero: true, title: { display: true, text: unit } };
      button.textContent = logarithmic ? "linear" : "log";
      chart.update("none");
    });
  }
  return { chart, canvas, keys };
}

let charts = null;
let lastChartTime = 0;  // the time of the newest sample drawn
function makeCharts() {
  charts = [
    makeChart("chart-messages", MESSAGE_KINDS, MESSAGE_KINDS.map((k) => "backend_messages." + k), "messages / s"),
    makeChart("chart-packets", FEATURES, FEATURES.map((f) => "packets_sent." + f), "packets / s"),
    makeChart("chart-answers", ["answers"], ["engine_answers"], "answers / s"),
    makeChart("chart-delivered", ["delivered"], ["texts_delivered"], "texts / s"),
  ];
}

// Adds the samples of a history document ({times, series}) newer than those drawn.
function addSamples(history) {
  if (!history || !history.times) return;
  history.times.forEach((time, n) => {
    if (time <= lastChartTime) return;
    lastChartTime = time;
    const label = new Date(time * 1000).toLocaleTimeString();
    for (const entry of charts) addPoint(entry, label, entry.keys.map((key) => history.series[key]?.[n] ?? 0));
  });
  for (const entry of charts) entry.chart.update("none");
}

function addPoint(entry, label, values) {
  const { chart, canvas } = entry;
  chart.data.labels.push(label);
  values.forEach((v, i) => chart.data.datasets[i].data.push(v));
  if (chart.data.labels.length > HISTORY_POINTS) {
    chart.data.labels.shift();
    chart.data.datasets.forEach((d) => d.data.shift());
  }
  canvas.dataset.points = String(chart.data.labels.length);
}

// The table's rows, made once: a label and a number cell that names its
// figure in the given data attribute.
function tableBody(id, rows, attribute) {
  const body = document.querySelector("#" + id + " tbody");
  if (!body.children.length) {
    for (const [label, path] of rows) {
      const tr = body.insertRow();
      tr.insertCell().textContent = label;
      const cell = tr.insertCell();
      cell.className = "num";
      cell.dataset[attribute] = path;
    }
  }
  return body;
}

function fillTable(id, rows, snapshot, markNonZero) {
  const body = tableBody(id, rows, "counter");
  for (const cell of body.querySelectorAll("[data-counter]")) {
    const value = figure(snapshot, cell.dataset.counter) ?? 0;
    cell.textContent = String(value);
    cell.classList.toggle("bad", markNonZero && value > 0);
  }
}

function formatBytes(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes || 0, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit ? value.toFixed(1) : String(value)) + " " + units[unit];
}

// The capture folder's figures, bytes in binary units; the free space is
// marked when below a tenth of the limit (or 1 GiB without one).
function showCaptureFolder(snapshot) {
  const body = tableBody("capture-folder", FOLDER_ROWS, "level");
  const limit = snapshot.raw_data_limit_bytes || 0;
  for (const cell of body.querySelectorAll("[data-level]")) {
    const value = figure(snapshot, cell.dataset.level) ?? 0;
    cell.textContent = cell.dataset.level.endsWith("_bytes") ? formatBytes(value) : value.toLocaleString("en");
    if (cell.dataset.level === "raw_data_free_bytes")
      cell.classList.toggle("bad", value < (limit ? limit / 10 : 1024 * 1024 * 1024));
  }
}

// The engine link: its answer port, its silence, its last answer.
function showEngine(snapshot) {
  const badge = document.getElementById("engine");
  const last = snapshot.engine_last_answer_timestamp_seconds;
  let state = "no answer yet", good = null;
  if (!snapshot.engine_listening) [state, good] = ["answers port not bound", false];
  else if (snapshot.engine_silent) [state, good] = ["not answering", false];
  else if (last) [state, good] = ["last answer " + new Date(last * 1000).toLocaleTimeString(), true];
  badge.textContent = "engine: " + state;
  badge.className = "badge" + (good === null ? "" : good ? " on" : " off");
}


function clock(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString();
}

// Per feature: the settings in force once a load has succeeded; "not
// loaded" and why while none has; a failed last load said beside them.
function showSettings(snapshot) {
  const body = document.querySelector("#settings tbody");
  body.textContent = "";
  for (const feature of FEATURES) {
    const settings = snapshot.settings?.[feature];
    const load = snapshot.configuration?.[feature] ?? {};
    const tr = body.insertRow();
    tr.dataset.feature = feature;
    tr.insertCell().textContent = feature;
    const cell = tr.insertCell();
    const say = (text, className) => {
      const line = document.createElement("div");
      line.textContent = text;
      if (className) line.className = className;
      cell.appendChild(line);
    };
    if (!load.last_load) {
      say("not enabled yet", "dim");
      continue;
    }
    if (load.last_success_time == null) {
      say("not loaded", "bad");
    } else {
      say(Object.entries(settings ?? {}).map(([k, v]) => k + ": " + JSON.stringify(v)).join(", "));
      say("loaded at " + clock(load.last_success_time), "dim");
    }
    if (load.last_load === "failure") say("load failed at " + clock(load.last_load_time) + ": " + load.failure, "bad");
  }
}

// Each distinct line once, the latest first, with how often and since when.
function showLines(snapshot) {
  const list = document.getElementById("lines");
  list.textContent = "";
  for (const line of (snapshot.latest_lines || []).slice().reverse()) {
    const item = document.createElement("li");
    const times = line.count > 1
      ? " ×" + line.count.toLocaleString("en") + " since " + clock(line.first_time) : "";
    item.textContent = clock(line.last_time) + times + "  " + line.text;
    list.appendChild(item);
  }
  if (snapshot.latest_lines_left_out > 0) {
    const item = document.createElement("li");
    item.className = "dim";
    item.textContent = snapshot.latest_lines_left_out + " other lines, seen less recently, no longer kept";
    list.appendChild(item);
  }
  if (!list.children.length) {
    const item = document.createElement("li");
    item.className = "dim";
    item.textContent = "no drop or error since the proxy started";
    list.appendChild(item);
  }
}

let queueHistory = [];
function showTiles(snapshot) {
  for (const element of document.querySelectorAll("[data-figure]")) {
    const name = element.dataset.figure;
    const value = name === "packets_sent_total"
      ? FEATURES.reduce((sum, f) => sum + (snapshot.packets_sent?.[f] ?? 0), 0)
      : snapshot[name];
    element.textContent = (value ?? 0).toLocaleString("en");
  }
  // The queue tile warns while the queue grows, and alarms beyond 64 MiB.
  queueHistory = queueHistory.concat([snapshot.frontend_queue_texts]).slice(-4);
  const growing = queueHistory.length === 4 && queueHistory.every((v, i) => i === 0 || v > queueHistory[i - 1]);
  const tile = document.getElementById("tile-queue");
  tile.classList.toggle("alarm", snapshot.frontend_queue_bytes > 64 * 1024 * 1024);
  tile.classList.toggle("warn", growing || snapshot.frontend_queue_texts > 1000);
  const backend = document.getElementById("backend");
  backend.textContent = "back end: " + (snapshot.backend_connected ? "connected" : "not connected");
  backend.className = "badge " + (snapshot.backend_connected ? "on" : "off");
  document.getElementById("uptime").textContent = "up " + formatDuration(snapshot.uptime_seconds);
  document.getElementById("addresses").textContent =
    "back end " + snapshot.back_end + " · front ends port " + snapshot.ports?.webproxy_port_frnt +
    " · captures in " + snapshot.capture_folder;
}

function formatDuration(seconds) {
  const s = Math.floor(seconds || 0);
  return Math.floor(s / 3600) + "h " + String(Math.floor(s / 60) % 60).padStart(2, "0") + "m " +
    String(s % 60).padStart(2, "0") + "s";
}

// --- recent traffic ---
const samples = new Map();  // sequence -> element
let autoOpened = null;      // the newest sample, shown open until the user opens or closes one
function pretty(text, cut) {
  if (!cut) {
    try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* shown as it came */ }
  }
  return text.length > SHOWN_TEXT ? text.slice(0, SHOWN_TEXT) + "\n…" : text + (cut ? "\n… (cut)" : "");
}

function matches(element, filter) {
  if (!filter) return true;
  return element.dataset.feature.toLowerCase().includes(filter) ||
    element.dataset.identifier.toLowerCase().includes(filter);
}

function addTraffic(list) {
  const pane = document.getElementById("traffic");
  const filter = document.getElementById("filter").value.trim().toLowerCase();
  for (const sample of list) {
    if (samples.has(sample.sequence)) continue;
    const element = document.createElement("details");
    element.className = "sample";
    element.dataset.sequence = sample.sequence;
    element.dataset.direction = sample.direction;
    element.dataset.feature = sample.feature ?? "";
    element.dataset.identifier = sample.identifier ?? "";
    const summary = document.createElement("summary");
    const tag = document.createElement("span");
    tag.className = "tag";
    tag.textContent = sample.feature ?? "text";
    summary.append(tag, new Date(sample.time * 1000).toLocaleTimeString() + "  " + sample.direction +
      (sample.identifier ? "  · " + sample.identifier : "") + "  · " + sample.text.length + " bytes");
    const pre = document.createElement("pre");
    pre.textContent = pretty(sample.text, sample.cut);
    element.append(summary, pre);
    element.hidden = !matches(element, filter);
    summary.addEventListener("click", () => { autoOpened = undefined; });
    pane.prepend(element);
    samples.set(sample.sequence, element);
  }
  const newest = [...pane.children].find((e) => !e.hidden);
  if (autoOpened !== undefined && newest && newest !== autoOpened) {
    if (autoOpened) autoOpened.open = false;
    newest.open = true;
    autoOpened = newest;
  }
  while (samples.size > KEPT_SAMPLES) {
    const oldest = Math.min(...samples.keys());
    samples.get(oldest).remove();
    samples.delete(oldest);
  }
  document.getElementById("traffic-count").textContent = samples.size + " kept";
}

document.getElementById("filter").addEventListener("input", (event) => {
  const filter = event.target.value.trim().toLowerCase();
  for (const element of samples.values()) element.hidden = !matches(element, filter);
});

// The proxy's own verdict, with its reasons under the header.
function showHealth(health) {
  const badge = document.getElementById("health");
  const state = health?.state ?? "?";
  badge.textContent = state;
  badge.className = "badge " + ({ ok: "on", degraded: "warn", failing: "off" }[state] ?? "");
  badge.dataset.state = state;
  const list = document.getElementById("health-reasons");
  list.textContent = "";
  for (const reason of health?.reasons ?? []) {
    const item = document.createElement("li");
    item.textContent = reason;
    list.appendChild(item);
  }
  list.hidden = !list.children.length;
  list.className = "health-reasons " + state;
}

// --- the live connection ---
function onSnapshot(snapshot) {
  document.body.dataset.snapshots = String(Number(document.body.dataset.snapshots || 0) + 1);
  const link = document.getElementById("link");
  link.textContent = "live";
  link.className = "badge on";
  showHealth(snapshot.health);
  showTiles(snapshot);
  fillTable("counters", COUNTER_ROWS, snapshot, true);
  fillTable("captures", CAPTURE_ROWS, snapshot, false);
  showCaptureFolder(snapshot);
  showEngine(snapshot);
  showLines(snapshot);
  showSettings(snapshot);
  addTraffic(snapshot.traffic || []);
  refreshDevices();  // devices.js
  addSamples(snapshot.rates);
}

// "live" only once data has come: connected but silent is still connecting.
function connect() {
  const link = document.getElementById("link");
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/live");
  socket.onmessage = (event) => onSnapshot(JSON.parse(event.data));
  socket.onclose = () => {
    link.textContent = "disconnected, retrying";
    link.className = "badge off";
    // The history fills the gap once the page is back.
    setTimeout(() => fetchHistory().then(connect), 2000);
  };
}

function fetchHistory() {
  return fetch("/history", { cache: "no-store" })
    .then((response) => response.json())
    .then(addSamples)
    .catch(() => {});
}

// The list first (tried again until the proxy answers), then the charts'
// history, then the live connection.
function start() {
  fetch("/metric_list")
    .then((response) => response.json())
    .then((list) => { layOut(list); makeCharts(); return fetchHistory(); })
    .then(connect)
    .catch(() => setTimeout(start, 2000));
}
start();
