// The station's live page: one self-contained document (its style and
// script inline, nothing fetched but its own /state and /events), one card
// per slot, with the prompts its board waits on and their answers' controls. It follows the station by Server-Sent Events; each message is
// the whole state (station.cpp, state_json), so a page that missed one is
// right again with the next. The style and the script carry a nonce
// (page_nonce) that page.cpp replaces with a fresh one in every answer and
// names in its Content-Security-Policy: nothing else may run.
#pragma once

namespace quillbench::station {

// The placeholder is written out literally in the nonce attributes of both pages' style tags and
// of page_html's script tag, not built from this constant, so changing it here without also
// editing those raw strings leaves the attributes holding the old text.
inline const char *page_nonce = "QB-NONCE";

// ask() fetches /state once and shows it only while no event has arrived, so a late answer never
// overwrites newer state; follow() shows each event, and when the stream is closed rather than
// dropped it polls once and reopens after 5 s. render() reuses one card per slot name, and
// showPrompts() keeps prompt elements by id. Every second tick() extrapolates from receivedAt: a
// running slot whose elapsed was 3723.4, received 2 s ago, shows clock(3725.4), which floors to
// 3725 and prints 1:02:05. Start posts a scanned serial first and skips the start if that post
// fails.
inline const char *page_html = R"qbpage(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quillbench station</title>
<style nonce="QB-NONCE">
  :root { color-scheme: light; font-family: "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; }
  * { box-sizing: border-box; }
  body { margin: 0; background: #eceff1; color: #102027; }
  header { display: flex; flex-wrap: wrap; align-items: center; gap: 1rem 2rem; padding: 0.8rem 1.5rem;
           background: #263238; color: #fff; }
  header h1 { margin: 0; font-size: 1.6rem; font-weight: 700; }
  header .plan { opacity: 0.75; font-size: 1rem; }
  .yield { display: flex; align-items: baseline; gap: 0.6rem; margin-left: auto; }
  .yield .label { font-size: 1rem; opacity: 0.8; }
  #yield { font-size: 2.2rem; font-weight: 800; }
  #yield.none { font-size: 1.2rem; font-weight: 600; opacity: 0.8; }
  button { font: inherit; font-weight: 700; border: 0; border-radius: 0.4rem; cursor: pointer; }
  button:disabled { cursor: default; opacity: 0.45; }
  #start-all { font-size: 1.3rem; padding: 0.6rem 1.4rem; background: #ffca28; color: #102027; }
  #link { font-size: 0.95rem; padding: 0.3rem 0.7rem; border-radius: 1rem; background: #2e7d32; }
  #link.lost { background: #c62828; }
  #message { min-height: 1.6rem; padding: 0.3rem 1.5rem; font-size: 1.1rem; font-weight: 600; color: #b71c1c; }
  #waiting { padding: 0.5rem 1.5rem; font-size: 1.3rem; font-weight: 700; background: #ffca28; color: #102027; }
  #waiting:empty, #mes-waiting:empty, #alarms:empty { display: none; }
  #alarms { padding: 0.5rem 1.5rem; font-size: 1.2rem; font-weight: 700; background: #c62828; color: #fff; }
  #alarms div { margin: 0.1rem 0; }
  #mes-waiting { padding: 0.5rem 1.5rem; font-size: 1.3rem; font-weight: 700; background: #ffca28; color: #102027; }
  main { display: grid; grid-template-columns: repeat(auto-fit, minmax(21rem, 1fr)); gap: 1rem; padding: 0 1.5rem 1.5rem; }
  .card { display: flex; flex-direction: column; gap: 0.5rem; padding: 1rem 1.2rem; border-radius: 0.8rem;
          background: #78909c; color: #fff; box-shadow: 0 2px 6px rgba(0,0,0,0.25); min-height: 20rem;
          container-type: inline-size; }
  .card[data-state="running"] { background: #1565c0; }
  .card[data-state="pass"] { background: #2e7d32; }
  .card[data-state="fail"] { background: #c62828; }
  .card[data-state="error"] { background: #6a1b9a; }
  .top { display: flex; align-items: baseline; justify-content: space-between; gap: 1rem; }
  .name { font-size: 2.4rem; font-weight: 800; }
  .serial { font-family: "DejaVu Sans Mono", monospace; font-size: 1.4rem; overflow-wrap: anywhere; text-align: right; }
  .state { height: min(5.5rem, 25cqi); display: flex; align-items: center; font-size: 5.5rem; line-height: 1;
           font-weight: 900; letter-spacing: 0.04em; }
  /* The verdict as large as the card allows: ERROR is the widest word. */
  .card[data-state="error"] .state { font-size: min(5.5rem, 21cqi); }
  .card[data-state="running"] .state, .card[data-state="idle"] .state { font-size: min(3.2rem, 14cqi); }
  .facts { display: flex; justify-content: space-between; font-size: 1.5rem; font-weight: 600; }
  .bar { height: 0.6rem; border-radius: 0.3rem; background: rgba(255,255,255,0.3); overflow: hidden; }
  .bar div { height: 100%; width: 0; background: #fff; }
  .current { font-size: 1.2rem; min-height: 1.5rem; opacity: 0.9; }
  .failure { font-size: 1.35rem; font-weight: 600; overflow-wrap: anywhere; }
  .failure:empty { display: none; }
  .controls { display: flex; gap: 0.6rem; margin-top: auto; }
  .controls input { flex: 1; min-width: 0; font-size: 1.2rem; padding: 0.5rem; border: 0; border-radius: 0.4rem; }
  .controls button { font-size: 1.4rem; padding: 0.5rem 1.2rem; background: #fff; color: #102027; }
  .next { font-size: 1rem; min-height: 1.2rem; opacity: 0.9; }
  .prompts:empty { display: none; }
  .prompts { display: flex; flex-direction: column; gap: 0.5rem; }
  .prompt { padding: 0.6rem 0.8rem; border-radius: 0.5rem; background: #ffca28; color: #102027; }
  .ask { display: flex; justify-content: space-between; gap: 0.8rem; font-size: 1.35rem; font-weight: 700;
         overflow-wrap: anywhere; }
  .ask .left { font-weight: 600; white-space: nowrap; }
  .reply { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; margin-top: 0.4rem; }
  .reply input { flex: 1; min-width: 6rem; font-size: 1.2rem; padding: 0.45rem; border: 0; border-radius: 0.4rem; }
  .reply button { font-size: 1.25rem; padding: 0.45rem 1rem; background: #263238; color: #fff; }
  .reply .units { font-size: 1.2rem; font-weight: 700; }
  .reply .elsewhere { font-size: 1rem; }
</style>
</head>
<body>
<header>
  <h1 id="station">station</h1>
  <span class="plan" id="plan"></span>
  <button id="start-all" type="button">Start all</button>
  <span id="link" class="lost">connecting</span>
  <div class="yield"><span class="label">First-pass yield today</span><span id="yield" class="none">&ndash;</span></div>
</header>
<div id="waiting" role="status"></div>
<div id="mes-waiting" role="status"></div>
<div id="alarms" role="alert"></div>
<div id="message" role="status"></div>
<main id="slots"></main>
<template id="card">
  <section class="card" data-state="idle">
    <div class="top"><span class="name"></span><span class="serial"></span></div>
    <div class="state"></div>
    <div class="facts"><span class="progress"></span><span class="elapsed"></span></div>
    <div class="bar"><div></div></div>
    <div class="current"></div>
    <div class="prompts"></div>
    <div class="failure"></div>
    <div class="next"></div>
    <form class="controls">
      <input class="scan" placeholder="scan serial" autocomplete="off" spellcheck="false">
      <button class="start" type="button">Start</button>
    </form>
  </section>
</template>
<script nonce="QB-NONCE">
"use strict";
let state = null;
let receivedAt = 0;
const cards = new Map();
const words = { idle: "IDLE", running: "RUNNING", pass: "PASS", fail: "FAIL", error: "ERROR" };

let live = false;

function say(text) {
  const message = document.getElementById("message");
  message.textContent = text;
  clearTimeout(say.timer);
  say.timer = setTimeout(() => { message.textContent = ""; }, 6000);
}

async function post(path, body) {
  try {
    const answer = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                       body: JSON.stringify(body || {}) });
    const data = await answer.json().catch(() => ({}));
    if (!answer.ok) say(data.error || answer.status + " " + answer.statusText);
    return answer.ok;
  } catch (error) {
    say("the station does not answer: " + error.message);
    return false;
  }
}

function clock(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  const two = n => String(n).padStart(2, "0");
  return (h ? h + ":" + two(m) : m) + ":" + two(s);
}

function card(slot) {
  let element = cards.get(slot.name);
  if (element) return element;
  element = document.getElementById("card").content.firstElementChild.cloneNode(true);
  element.dataset.slot = slot.name;
  element.querySelector(".name").textContent = slot.name;
  const scan = element.querySelector(".scan");
  const start = element.querySelector(".start");
  // A barcode scanner types the serial and presses Enter.
  element.querySelector("form").addEventListener("submit", async event => {
    event.preventDefault();
    const serial = scan.value.trim();
    if (serial && await post("serial/" + encodeURIComponent(slot.name), { serial })) scan.value = "";
  });
  start.addEventListener("click", async () => {
    const serial = scan.value.trim();
    if (serial) {
      if (!await post("serial/" + encodeURIComponent(slot.name), { serial })) return;
      scan.value = "";
    }
    post("start/" + encodeURIComponent(slot.name));
  });
  document.getElementById("slots").appendChild(element);
  cards.set(slot.name, element);
  return element;
}

// The answers each kind of prompt takes by a button: [label, answer].
const buttons = { confirm: [["OK", "ok"], ["Cancel", "cancel"]], judge: [["Pass", "pass"], ["Fail", "fail"]] };

// One open prompt of a slot, with the controls its kind takes. A slot whose
// command reads no answers shows it without them.
function promptElement(slot, asked) {
  const element = document.createElement("div");
  element.className = "prompt";
  element.dataset.prompt = asked.id;
  element.dataset.kind = asked.kind;
  const ask = document.createElement("div");
  ask.className = "ask";
  const text = document.createElement("span");
  text.className = "text";
  text.textContent = asked.test + ": " + asked.text;
  const left = document.createElement("span");
  left.className = "left";
  ask.append(text, left);
  const reply = document.createElement("form");
  reply.className = "reply";
  element.append(ask, reply);
  if (!slot.answers) {
    const note = document.createElement("span");
    note.className = "elsewhere";
    note.textContent = "answer it at the board: this slot's command takes no answers (--answers -)";
    reply.append(note);
    return element;
  }
  const send = async answer => {
    const controls = reply.querySelectorAll("button, input");
    for (const control of controls) control.disabled = true;
    const ok = await post("answer/" + encodeURIComponent(slot.name), { prompt: asked.id, answer });
    // Answered, it goes with the next state; refused, it may be answered again.
    if (!ok) for (const control of controls) control.disabled = false;
  };
  const choices = buttons[asked.kind] ||
    (asked.kind === "select" ? asked.choices.map(choice => [choice, choice]) : null);
  if (choices) {
    for (const [label, answer] of choices) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "choice";
      button.textContent = label;
      button.addEventListener("click", () => send(answer));
      reply.append(button);
    }
    return element;
  }
  const input = document.createElement("input");
  input.className = "answer-input";
  input.autocomplete = "off";
  input.spellcheck = false;
  if (asked.kind === "number") {
    input.type = "number";
    input.step = "any";
    input.inputMode = "decimal";
  }
  input.placeholder = asked.kind === "number" ? "number" : "answer";
  reply.append(input);
  if (asked.units) {
    const units = document.createElement("span");
    units.className = "units";
    units.textContent = asked.units;
    reply.append(units);
  }
  const button = document.createElement("button");
  button.type = "submit";
  button.className = "answer";
  button.textContent = "Answer";
  reply.append(button);
  reply.addEventListener("submit", event => {
    event.preventDefault();
    const answer = input.value.trim();
    if (answer) send(answer);
  });
  return element;
}

// The slot's prompts brought up to date in place: an answer being typed
// stays while the state changes around it.
function showPrompts(element, slot) {
  const list = element.querySelector(".prompts");
  const open = new Set(slot.prompts.map(asked => String(asked.id)));
  for (const shown of [...list.children])
    if (!open.has(shown.dataset.prompt)) shown.remove();
  for (const asked of slot.prompts) {
    if (!list.querySelector('.prompt[data-prompt="' + asked.id + '"]'))
      list.append(promptElement(slot, asked));
  }
  showLeft(element, slot);
}

function showLeft(element, slot) {
  for (const asked of slot.prompts) {
    const shown = element.querySelector('.prompt[data-prompt="' + asked.id + '"] .left');
    if (!shown) continue;
    const left = Math.max(0, asked.left - (performance.now() - receivedAt) / 1000);
    shown.textContent = asked.timeout > 0 ? clock(left) + " left" : "";
  }
}

function elapsed(slot) {
  return slot.state === "running" ? slot.elapsed + (performance.now() - receivedAt) / 1000 : slot.elapsed;
}

function render() {
  document.getElementById("station").textContent = state.station;
  document.getElementById("plan").textContent = state.plan;
  document.title = state.station + " \u2013 quillbench station";
  const yieldText = document.getElementById("yield");
  yieldText.textContent = state.yield_text;
  yieldText.className = state.yield === null ? "none" : "";
  // Runs the store has not taken yet: they wait on the station's disk.
  document.getElementById("waiting").textContent = state.waiting_text || "";
  // And the messages the MES's broker has not taken yet, in the outbox.
  document.getElementById("mes-waiting").textContent = state.mes_waiting_text || "";
  // Drift alarms of the day's boards: a measurement moving toward its limit.
  const alarms = document.getElementById("alarms");
  alarms.replaceChildren(...(state.alarms || []).map((text) => {
    const line = document.createElement("div");
    line.textContent = "Drift: " + text;
    return line;
  }));
  let idle = 0;
  for (const slot of state.slots) {
    const element = card(slot);
    element.dataset.state = slot.state;
    element.dataset.busy = slot.busy;
    element.querySelector(".serial").textContent = slot.serial || "no serial yet";
    element.querySelector(".state").textContent = words[slot.state] || slot.state;
    element.querySelector(".progress").textContent =
      slot.total ? slot.done + " of " + slot.total + " tests" : slot.state === "running" ? "starting" : "";
    element.querySelector(".bar div").style.width = slot.total ? (100 * slot.done / slot.total) + "%" : "0";
    element.querySelector(".elapsed").textContent = slot.state === "idle" ? "" : clock(elapsed(slot));
    element.querySelector(".current").textContent = slot.current ? "now: " + slot.current : "";
    showPrompts(element, slot);
    element.querySelector(".failure").textContent =
      slot.failed_test ? slot.failed_test + ": " + slot.reason : slot.reason;
    element.querySelector(".next").textContent = slot.next_serial ? "next board: " + slot.next_serial : "";
    element.querySelector(".start").disabled = slot.busy;
    if (!slot.busy) idle++;
  }
  document.getElementById("start-all").disabled = idle === 0;
}

function tick() {
  if (!state) return;
  for (const slot of state.slots) {
    if (slot.state === "running")
      cards.get(slot.name).querySelector(".elapsed").textContent = clock(elapsed(slot));
    showLeft(cards.get(slot.name), slot);
  }
}

function online(up, text) {
  live = up;
  const link = document.getElementById("link");
  link.textContent = text || (up ? "live" : "connection lost");
  link.className = up ? "" : "lost";
}

function show(text) {
  state = JSON.parse(text);
  receivedAt = performance.now();
  render();
}

// The state once: the cards come before the first event, and stay usable
// while the station refuses the event stream (too many pages follow it).
async function ask() {
  try {
    const answer = await fetch("state", { cache: "no-store" });
    // The station forgot this browser's login (it was restarted): its
    // login page.
    if (answer.status === 401) location.reload();
    if (!answer.ok) return false;
    const text = await answer.text();
    if (!live) show(text);
    return true;
  } catch (error) {
    return false;
  }
}

function follow() {
  const source = new EventSource("events");
  source.onmessage = event => {
    show(event.data);
    online(true);
  };
  source.onerror = () => {
    online(false);
    // The browser tries again by itself only after a lost connection,
    // never after a refusal.
    if (source.readyState === EventSource.CLOSED) {
      ask().then(ok => { if (ok) online(false, "updated every 5 s"); });
      setTimeout(follow, 5000);
    }
  };
}

document.getElementById("start-all").addEventListener("click", () => post("start"));
ask();
follow();
setInterval(tick, 1000);
</script>
</body>
</html>
)qbpage";

// What a browser without the station's token gets instead of the page:
// nothing of the station's, and a form that trades the token for a session
// cookie (POST /login). QB-MESSAGE says why the last try failed.
inline const char *login_html = R"qbpage(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quillbench station</title>
<style nonce="QB-NONCE">
  :root { color-scheme: light; font-family: "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; }
  body { margin: 0; background: #eceff1; color: #102027; }
  header { padding: 0.8rem 1.5rem; background: #263238; color: #fff; }
  header h1 { margin: 0; font-size: 1.6rem; font-weight: 700; }
  p { margin: 1.2rem 1.5rem 0; font-size: 1.1rem; }
  #message { min-height: 1.6rem; font-weight: 600; color: #b71c1c; }
  form { display: flex; flex-wrap: wrap; gap: 0.6rem; padding: 0.6rem 1.5rem; }
  input { font: inherit; font-size: 1.2rem; padding: 0.5rem; width: 20rem; max-width: 100%;
          border: 1px solid #90a4ae; border-radius: 0.4rem; }
  button { font: inherit; font-size: 1.3rem; font-weight: 700; padding: 0.5rem 1.4rem; border: 0;
           border-radius: 0.4rem; background: #ffca28; color: #102027; cursor: pointer; }
</style>
</head>
<body>
<header><h1>quillbench station</h1></header>
<p>This station wants its token, once per browser session.</p>
<p id="message" role="status">QB-MESSAGE</p>
<form method="post" action="login">
  <input name="token" type="password" placeholder="token" autocomplete="current-password" required autofocus>
  <button type="submit">Log in</button>
</form>
</body>
</html>
)qbpage";

} // namespace quillbench::station
