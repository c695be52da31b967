// The page of one device: its figures and its latest measurements drawn,
// from /device.json, fetched again every two seconds. The identifier comes
// from the device: it is only ever set as text, never as markup.
"use strict";

const REFRESH_MS = 2000;
const COLOURS = ["#1565c0", "#2e7d32", "#e08a00", "#8e24aa", "#00838f", "#c62828"];
const identifier = new URLSearchParams(location.search).get("identifier") ?? "";
const query = "?" + new URLSearchParams({ identifier }).toString();

document.getElementById("identifier").textContent = identifier;
document.getElementById("json-link").href = "/device.json" + query;
document.title = "webproxy device " + identifier;

function lineChart(id, xTitle, yTitle) {
  return new Chart(document.getElementById(id), {
    type: "scatter",
    data: { datasets: [] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      scales: { x: { type: "linear", title: { display: true, text: xTitle } }, y: { title: { display: true, text: yTitle } } },
      plugins: { legend: { display: true, labels: { boxWidth: 12 } } },
    },
  });
}

const charts = {
  aoa: { constellation: lineChart("aoa-constellation", "I", "Q"), amplitude: lineChart("aoa-amplitude", "sample", "amplitude (I/Q units)"),
         phase: lineChart("aoa-phase", "sample", "rad") },
  cl_aoa: { constellation: lineChart("cl_aoa-constellation", "I", "Q"),
            amplitude: lineChart("cl_aoa-amplitude", "sample", "amplitude (I/Q units)"),
            phase: lineChart("cl_aoa-phase", "sample", "rad") },
  hadm: { phase: lineChart("hadm-phase", "MHz", "rad"), amplitude: lineChart("hadm-amplitude", "MHz", "amplitude (I/Q units)"),
          distance: lineChart("hadm-distance", "MHz", "m") },
};

function dataset(label, points, colour, extra = {}) {
  return { label, data: points, borderColor: colour, backgroundColor: colour, showLine: true, pointRadius: 0,
           borderWidth: 1.5, ...extra };
}

function setDatasets(chart, datasets) {
  chart.data.datasets = datasets;
  chart.update("none");
}

function pointsOf(xs, ys) {
  const out = [];
  xs.forEach((x, k) => { if (x != null && ys[k] != null) out.push({ x, y: ys[k] }); });
  return out;
}

// The samples grouped by antenna when the packet told it, else one group.
function antennaGroups(m) {
  const groups = new Map();
  m.index.forEach((_, k) => {
    const key = m.antenna ? "antenna " + m.antenna[k] : "samples";
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(k);
  });
  return [...groups.entries()];
}

function timeText(seconds) { return new Date(seconds * 1000).toLocaleTimeString(); }

function showAoa(feature, m) {
  const section = document.getElementById("section-" + feature);
  section.dataset.empty = String(!m);
  const note = section.querySelector("[data-note]");
  if (!m) {
    note.textContent = "no complete measurement in the last ten minutes";
    return;
  }
  note.textContent = "at " + timeText(m.time) + " · handle " + JSON.stringify(m.connHandle) + " · channel " +
    JSON.stringify(m.channel) + " · " + m.index.length + " of " + m.samplesLength + " samples" +
    (m.cut ? " (cut)" : "") + (m.antenna ? " · by antenna" : " · antennas not told by the packet");
  const groups = antennaGroups(m);
  const pick = (values, ks) => ks.map((k) => values[k]);
  const c = charts[feature];
  setDatasets(c.constellation, groups.map(([name, ks], g) =>
    dataset(name, pointsOf(pick(m.i, ks), pick(m.q, ks)), COLOURS[g % COLOURS.length],
      { showLine: false, pointRadius: 2 })));
  setDatasets(c.amplitude, groups.map(([name, ks], g) =>
    dataset(name, pointsOf(pick(m.index, ks), pick(m.amplitude, ks)), COLOURS[g % COLOURS.length],
      { showLine: !m.antenna, pointRadius: m.antenna ? 1.5 : 0 })));
  setDatasets(c.phase, groups.map(([name, ks], g) =>
    dataset(name, pointsOf(pick(m.index, ks), pick(m.phase, ks)), COLOURS[g % COLOURS.length],
      { showLine: false, pointRadius: 1.5 })));
}

function showHadm(h) {
  const section = document.getElementById("section-hadm");
  section.dataset.empty = String(!h);
  const note = section.querySelector("[data-note]");
  if (!h) {
    note.textContent = "no analysis with 75 tones in the last ten minutes";
    return;
  }
  const slopes = h.path_series.map((p) => p.slope_distance).filter((d) => d != null);
  note.textContent = "at " + timeText(h.time) + " · " + h.freq.length + " tones · " + h.paths + " antenna path(s) · " +
    "mean round-trip distance " + fixed(h.rtt_mean_raw, 3) + " m · RSSI " + fixed(h.rssi, 1) + " dBm" +
    (slopes.length ? " · phase-slope distance " + slopes.map((d) => fixed(d, 2)).join(", ") + " m" : "");
  setDatasets(charts.hadm.phase, h.path_series.map((p, n) =>
    dataset("path " + p.path, pointsOf(h.freq, p.phase), COLOURS[n % COLOURS.length])));
  setDatasets(charts.hadm.amplitude, h.path_series.flatMap((p, n) => [
    dataset("path " + p.path + " initiator", pointsOf(h.freq, p.initiator_amplitude), COLOURS[n % COLOURS.length]),
    dataset("path " + p.path + " reflector", pointsOf(h.freq, p.reflector_amplitude), COLOURS[n % COLOURS.length],
      { borderDash: [4, 3] }),
  ]));
  const lowest = Math.min(...h.freq.filter((f) => f != null));
  const highest = Math.max(...h.freq.filter((f) => f != null));
  setDatasets(charts.hadm.distance, [
    dataset("per tone", pointsOf(h.freq, h.i_rtt_dist), COLOURS[0], { showLine: false, pointRadius: 2 }),
    dataset("mean " + fixed(h.rtt_mean_raw, 3) + " m", [{ x: lowest, y: h.rtt_mean_raw }, { x: highest, y: h.rtt_mean_raw }],
      COLOURS[5], { borderDash: [6, 3] }),
  ]);
}

function fixed(v, digits) { return v == null ? "–" : v.toFixed(digits); }

function showFigures(d) {
  const set = (name, text) => { document.querySelector("[data-figure='" + name + "']").textContent = text; };
  set("features", d.features.join(" · ") || "–");
  set("rates", d.features.map((f) => fixed(d.rates[f], 1)).join(" · ") || "–");
  set("distance", fixed(d.hadm_rtt_mean_raw, 3));
  set("rssi", [d.hadm_rssi, d.aoa_rssi, d.cl_aoa_rssi].map((v) => fixed(v, 1)).join(" · "));
  set("dropped", d.chunks_dropped.aoa + " · " + d.chunks_dropped.cl_aoa);
  const p = d.hadm_procedures;
  set("procedures", p.kept ? p.succeeded + " of the last " + p.kept : "–");
  const strip = document.getElementById("outcomes");
  strip.textContent = "";
  for (const outcome of p.outcomes) {
    const mark = document.createElement("span");
    mark.className = outcome.succeeded ? "" : "failed";
    mark.title = timeText(outcome.time) + (outcome.succeeded ? ": 75 tones" : ": fewer than 75 tones");
    strip.appendChild(mark);
  }
  document.getElementById("seen").textContent = "last seen " + timeText(d.last_seen);
}

function showMessage(text) {
  const message = document.getElementById("message");
  message.hidden = !text;
  document.getElementById("message-text").textContent = text || "";
}

async function refresh() {
  const link = document.getElementById("link");
  try {
    const response = await fetch("/device.json" + query, { cache: "no-store" });
    if (response.status === 404) {
      link.textContent = "not kept";
      link.className = "badge off";
      showMessage("No device of this identifier is kept: unknown, or unseen for ten minutes. " +
        "The dashboard's devices table lists those kept.");
      return;
    }
    if (!response.ok) throw new Error("HTTP " + response.status);
    const device = await response.json();
    showMessage("");
    showFigures(device);
    showHadm(device.hadm);
    showAoa("aoa", device.aoa);
    showAoa("cl_aoa", device.cl_aoa);
    link.textContent = "live";
    link.className = "badge on";
    document.body.dataset.loaded = String(Number(document.body.dataset.loaded || 0) + 1);
  } catch (error) {
    link.textContent = "cannot reach the proxy, retrying";
    link.className = "badge off";
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}
refresh();
