// The dashboard's devices table: one row per device of /devices.json
// (fetched again with each snapshot, at most one fetch on its way), sortable
// by any column, filtered by identifier, each with a sparkline of its HADM
// distance over the last five minutes. A row leads to the device's page.
// Identifiers come from the devices themselves: they are only ever set as
// text, never as markup.
"use strict";

const DEVICE_COLUMNS = [
  // heading, the value a row sorts by and shows, how it shows, numeric
  ["identifier", (d) => d.identifier, (v) => v, false],
  ["features", (d) => d.features.join(" "), (v) => v, false],
  ["AoA / s", (d) => d.rates.aoa, rateText, true],
  ["CL AoA / s", (d) => d.rates.cl_aoa, rateText, true],
  ["HADM / s", (d) => d.rates.hadm, rateText, true],
  ["last seen", (d) => d.age_s, (v) => ageText(v), true],
  ["chunks dropped", (d) => d.chunks_dropped.aoa + d.chunks_dropped.cl_aoa, String, true],
  ["HADM < 75 tones", (d) => d.hadm_subset_failures, String, true],
  ["distance (m)", (d) => d.hadm_rtt_mean_raw, (v) => fixed(v, 3), true],
  ["HADM RSSI (dBm)", (d) => d.hadm_rssi, (v) => fixed(v, 1), true],
  ["AoA RSSI (dBm)", (d) => d.aoa_rssi, (v) => fixed(v, 1), true],
  ["CL AoA RSSI (dBm)", (d) => d.cl_aoa_rssi, (v) => fixed(v, 1), true],
];

function rateText(v) { return v == null ? "" : v.toFixed(1); }
function fixed(v, digits) { return v == null ? "" : v.toFixed(digits); }
function ageText(seconds) { return seconds == null ? "" : seconds < 1 ? "now" : Math.round(seconds) + " s ago"; }

function devicePageAddress(identifier) {
  return "/device?" + new URLSearchParams({ identifier }).toString();
}

const deviceSort = { column: 0, up: true };
let latestDevices = null;

// The sparkline spans at least half a metre, so that centimetres of noise
// do not look like movement; its scale is written beside it.
const SPARKLINE_SPAN_M = 0.5;
function drawSparkline(canvas, scale, values) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = 120 * ratio;
  canvas.height = 24 * ratio;
  const points = values.map((v, i) => [i, v]).filter(([, v]) => v != null);
  canvas.dataset.points = String(points.length);
  if (!points.length) {
    scale.textContent = "no distance yet";
    return;
  }
  const context = canvas.getContext("2d");
  context.scale(ratio, ratio);
  let low = Math.min(...points.map(([, v]) => v));
  let high = Math.max(...points.map(([, v]) => v));
  if (high - low < SPARKLINE_SPAN_M) {
    const middle = (low + high) / 2;
    low = middle - SPARKLINE_SPAN_M / 2;
    high = middle + SPARKLINE_SPAN_M / 2;
  }
  scale.textContent = low.toFixed(2) + "–" + high.toFixed(2) + " m";
  const x = (i) => 2 + (i / Math.max(values.length - 1, 1)) * 116;
  const y = (v) => 21 - ((v - low) / (high - low)) * 18;
  context.strokeStyle = "#1565c0";
  context.fillStyle = "#1565c0";
  context.lineWidth = 1.2;
  context.beginPath();
  points.forEach(([i, v], n) => (n ? context.lineTo(x(i), y(v)) : context.moveTo(x(i), y(v))));
  context.stroke();
  const [li, lv] = points[points.length - 1];
  context.fillRect(x(li) - 1.5, y(lv) - 1.5, 3, 3);
}

function deviceHeader() {
  const row = document.querySelector("#devices-table thead tr");
  if (row.children.length) return;
  DEVICE_COLUMNS.forEach(([heading], index) => {
    const th = document.createElement("th");
    th.textContent = heading;
    th.addEventListener("click", () => {
      deviceSort.up = deviceSort.column === index ? !deviceSort.up : true;
      deviceSort.column = index;
      if (latestDevices) showDevices(latestDevices);
    });
    row.appendChild(th);
  });
  const th = document.createElement("th");
  th.textContent = "distance (m), last 5 min";
  row.appendChild(th);
}

function compareDevices(a, b) {
  const [, value, , numeric] = DEVICE_COLUMNS[deviceSort.column];
  const va = value(a);
  const vb = value(b);
  let order;
  if (va == null || vb == null) order = (va == null) - (vb == null);  // blanks last either way
  else order = (numeric ? va - vb : String(va).localeCompare(String(vb))) * (deviceSort.up ? 1 : -1);
  return order || a.identifier.localeCompare(b.identifier);
}

function showDevices(devices) {
  if (!devices) return;
  latestDevices = devices;
  deviceHeader();
  document.querySelectorAll("#devices-table th").forEach((th, index) => {
    if (index === deviceSort.column) th.dataset.sorted = deviceSort.up ? "up" : "down";
    else delete th.dataset.sorted;
  });
  const filter = document.getElementById("devices-filter").value.trim().toLowerCase();
  const shown = devices.list.filter((d) => !filter || d.identifier.toLowerCase().includes(filter)).sort(compareDevices);
  const body = document.querySelector("#devices-table tbody");
  body.textContent = "";
  for (const device of shown) {
    const tr = body.insertRow();
    tr.dataset.identifier = device.identifier;
    tr.addEventListener("click", () => { location.href = devicePageAddress(device.identifier); });
    DEVICE_COLUMNS.forEach(([, value, format, numeric], index) => {
      const cell = tr.insertCell();
      const v = value(device);
      if (index === 0) {
        const link = document.createElement("a");
        link.href = devicePageAddress(device.identifier);
        link.textContent = device.identifier;
        link.title = device.identifier;
        cell.appendChild(link);
      } else {
        cell.textContent = v == null ? "" : format(v);
      }
      if (numeric) cell.className = "num";
    });
    const canvas = document.createElement("canvas");
    canvas.className = "sparkline";
    const scale = document.createElement("span");
    scale.className = "sparkline-scale dim";
    tr.insertCell().append(canvas, scale);
    drawSparkline(canvas, scale, device.rtt_history);
  }
  if (!shown.length) {
    const cell = body.insertRow().insertCell();
    cell.colSpan = DEVICE_COLUMNS.length + 1;
    cell.className = "empty dim";
    cell.textContent = devices.list.length
      ? "No device matches the filter."
      : "No device seen in the last ten minutes: devices appear with their first raw result " +
        "(AoA, CL AoA or HADM), once the back end sends them.";
  }
  let summary = devices.active + " active (at most " + devices.limit + ", each kept " +
    Math.round(devices.window_s / 60) + " min after it was last seen)";
  if (devices.left_out) summary += "; " + devices.left_out + " left out in the last 10 min to keep " + devices.limit;
  if (devices.missed_events) summary += "; " + devices.missed_events + " events missed";
  if (filter) summary += "; " + shown.length + " shown";
  document.getElementById("devices-count").textContent = summary;
}

let devicesFetching = false;

function refreshDevices() {
  if (devicesFetching) return;
  devicesFetching = true;
  fetch("/devices.json")
    .then((response) => (response.ok ? response.json() : null))
    .then(showDevices)
    .catch(() => {})
    .finally(() => { devicesFetching = false; });
}

document.getElementById("devices-filter").addEventListener("input", () => {
  if (latestDevices) showDevices(latestDevices);
});
