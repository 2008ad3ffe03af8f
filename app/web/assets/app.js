// The qnsmtpd mail page: the list (live through the event stream), search, and one message at a
// time. Message text only ever reaches the page as text (textContent), and its HTML only through
// a sandboxed frame.
"use strict";

const api = "/api/v1/messages";
const pageSize = 100;
const state = { query: "", shown: 0, total: 0, selected: null, tab: "text" };
const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

async function getJson(url, options) {
  const response = await fetch(url, options);
  if (!response.ok) throw new Error(url + ": " + response.status);
  return response.json();
}

// The first list and message are read before the page finishes loading, so that the loaded
// page already shows them (a browser that prints the page once it has loaded, as
// chromium --dump-dom does, prints the mail too).
function getJsonNow(url) {
  const request = new XMLHttpRequest();
  request.open("GET", url, false);
  request.send();
  if (request.status !== 200) throw new Error(url + ": " + request.status);
  return JSON.parse(request.responseText);
}

function when(iso) {
  if (!iso) return "";
  const date = new Date(iso);
  if (isNaN(date)) return iso;
  const today = new Date();
  return date.toDateString() === today.toDateString()
    ? date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
    : date.toLocaleDateString([], { year: "numeric", month: "short", day: "numeric" });
}

function size(bytes) {
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / 1024 / 1024).toFixed(1) + " MiB";
}

// "Ann Example <ann@example.org>" shows as "Ann Example" in the list.
function person(address) {
  const match = /^"?([^"<]+?)"?\s*<[^>]*>$/.exec(address || "");
  return match ? match[1] : address;
}

function listItem(m) {
  const extra = [m.mailbox + (m.relay ? " (relay)" : ""), size(m.size)];
  if (m.attachments) extra.push(m.attachments + (m.attachments === 1 ? " attachment" : " attachments"));
  const link = el("a", { href: "#/message/" + encodeURIComponent(m.id) },
    el("span", { className: "from", textContent: person(m.from) || "(no sender)" }),
    el("span", { className: "when", textContent: when(m.received) }),
    el("span", { className: "subject", textContent: m.subject || "(no subject)" }),
    el("span", { className: "meta-line", textContent: extra.join(" · ") }));
  const item = el("li", { className: m.readable === false ? "unreadable" : "" }, link);
  item.dataset.id = m.id;
  if (m.id === state.selected) item.classList.add("selected");
  return item;
}

function showCount() {
  $("count").textContent = state.total + (state.total === 1 ? " message" : " messages");
  $("empty").hidden = state.total !== 0;
  $("more").hidden = state.shown >= state.total;
}

function listUrl(start) {
  return api + "?limit=" + pageSize + "&start=" + start + "&query=" + encodeURIComponent(state.query);
}

async function loadList(append) {
  const start = append ? state.shown : 0;
  showList(await getJson(listUrl(start)), append, start);
}

function showList(data, append, start) {
  const list = $("messages");
  if (!append) list.replaceChildren();
  for (const m of data.messages) list.append(listItem(m));
  state.shown = start + data.messages.length;
  state.total = data.total;
  showCount();
}

function facts(m) {
  const rows = [["From", m.from], ["To", (m.to || []).join(", ")]];
  if (m.date) rows.push(["Date", new Date(m.date).toLocaleString()]);
  rows.push(["Received", new Date(m.received).toLocaleString()],
    ["Mailbox", m.mailbox + (m.relay ? " (relay queue)" : "")], ["Size", size(m.size)]);
  if (m.envelope) rows.push(["Envelope", (m.envelope.from || "<>") + " → " + m.envelope.to.join(", ")]);
  const list = el("dl", { className: "facts" });
  for (const [name, value] of rows) list.append(el("dt", { textContent: name }), el("dd", { textContent: value }));
  return list;
}

function panel(m, tab) {
  const base = api + "/" + encodeURIComponent(m.id);
  if (tab === "html") {
    // No allow-* tokens: no script, no form, no navigation of this page; the server adds
    // its own sandbox policy as well.
    const frame = el("iframe", { src: base + "/html", title: "HTML part" });
    frame.setAttribute("sandbox", "");
    return frame;
  }
  if (tab === "headers") {
    const table = el("table", { className: "headers" });
    for (const [name, value] of m.headers) table.append(el("tr", {}, el("td", { textContent: name }), el("td", { textContent: value })));
    return table;
  }
  if (tab === "raw") {
    const pre = el("pre", { textContent: "Loading…" });
    fetch(base + "/raw").then((r) => r.text()).then((text) => { pre.textContent = text; });
    return el("div", {}, el("p", {}, el("a", { href: base + "/raw", textContent: "Download the message (.eml)" })), pre);
  }
  if (tab === "attachments") {
    const files = el("ul", { className: "files" });
    for (const a of m.attachments) {
      files.append(el("li", {}, el("a", { href: base + "/parts/" + a.part, textContent: a.filename || "(no name)" }),
        el("span", { textContent: a.type + ", " + size(a.size) })));
    }
    return files;
  }
  return el("pre", { className: "text", textContent: m.text || (m.html ? "(This message has only an HTML part.)" : "(No text.)") });
}

function renderMessage(m) {
  const view = $("view");
  const tabs = el("div", { className: "tabs", role: "tablist" });
  const body = el("div", { className: "panel" });
  const names = [["text", "Text"], ["html", "HTML"], ["headers", "Headers"], ["raw", "Raw"],
    ["attachments", "Attachments (" + m.attachments.length + ")"]];
  if (state.tab === "html" && m.html === undefined) state.tab = "text";
  if (state.tab === "attachments" && m.attachments.length === 0) state.tab = "text";
  for (const [tab, label] of names) {
    const button = el("button", { type: "button", textContent: label, role: "tab" });
    button.dataset.tab = tab;
    button.disabled = (tab === "html" && m.html === undefined) || (tab === "attachments" && m.attachments.length === 0);
    button.setAttribute("aria-selected", String(tab === state.tab));
    button.addEventListener("click", () => {
      state.tab = tab;
      for (const b of tabs.children) b.setAttribute("aria-selected", String(b === button));
      body.replaceChildren(panel(m, tab));
    });
    tabs.append(button);
  }
  body.append(panel(m, state.tab));
  const remove = el("button", { type: "button", className: "danger", textContent: "Delete" });
  remove.addEventListener("click", async () => {
    await fetch(api + "/" + encodeURIComponent(m.id), { method: "DELETE" });
    location.hash = "#/";
  });
  const download = el("button", { type: "button", textContent: "Download" });
  download.addEventListener("click", () => { location.href = api + "/" + encodeURIComponent(m.id) + "/raw"; });
  view.replaceChildren(el("h1", { textContent: m.subject || "(no subject)" }), facts(m),
    el("div", { className: "actions" }, remove, download), tabs, body);
}

// Shows the message that the address names ("#/message/<id>"), or none.
async function route(now) {
  const match = location.hash.match(/^#\/message\/(.+)$/);
  state.selected = match ? decodeURIComponent(match[1]) : null;
  for (const item of $("messages").children) item.classList.toggle("selected", item.dataset.id === state.selected);
  if (!state.selected) {
    $("view").replaceChildren(el("p", { className: "hint", textContent: "Choose a message." }));
    return;
  }
  const url = api + "/" + encodeURIComponent(state.selected);
  try {
    renderMessage(now === true ? getJsonNow(url) : await getJson(url));
  } catch (error) {
    $("view").replaceChildren(el("p", { className: "hint", textContent: "This message is gone." }));
  }
}

function listen() {
  const handlers = {
    open: () => $("live").classList.add("on"),
    error: () => $("live").classList.remove("on"),
    message: (data) => {
      const m = JSON.parse(data);
      if (state.query) return;  // a search shows what it found; clearing it shows the new mail
      const list = $("messages");
      if (list.querySelector('li[data-id="' + CSS.escape(m.id) + '"]')) return;
      list.prepend(listItem(m));
      state.shown += 1;
      state.total += 1;
      showCount();
    },
    deleted: (data) => {
      const { id } = JSON.parse(data);
      const item = $("messages").querySelector('li[data-id="' + CSS.escape(id) + '"]');
      if (item) {
        item.remove();
        state.shown -= 1;
        state.total -= 1;
        showCount();
      }
      if (id === state.selected) location.hash = "#/";
    },
    cleared: () => {
      loadList(false);
      location.hash = "#/";
    },
  };
  const worker = new Worker("/events.js");
  worker.onmessage = (event) => handlers[event.data.type](event.data.data);
}

function start() {
  let timer = null;
  $("search").addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => { state.query = $("search").value.trim(); loadList(false); }, 250);
  });
  $("more").addEventListener("click", () => loadList(true));
  $("delete-all").addEventListener("click", async () => {
    if (!confirm("Delete every stored message?")) return;
    await fetch(api, { method: "DELETE" });
    location.hash = "#/";
    loadList(false);
  });
  window.addEventListener("hashchange", () => route());
  try {
    showList(getJsonNow(listUrl(0)), false, 0);
  } catch (error) {
    $("empty").hidden = false;
    $("empty").textContent = "The mail could not be read: " + error.message;
  }
  route(true);
  // Live from the moment the page has loaded.
  window.addEventListener("load", listen);
}

start();
