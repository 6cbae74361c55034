// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The live panel: built from the window's layout table, driven only through
// the control channel's WebSocket (/control): the same requests and events a
// test uses. The lamps change when the simulator's lamp events say so, on its
// own Timer1 beat; nothing here keeps time for them.
"use strict";
(function() {
const layout = JSON.parse(document.getElementById("layout").textContent);
const run = JSON.parse(document.getElementById("run").textContent);
const $ = (id) => document.getElementById(id);

function place(el, [ x, y, w, h ])
{
    el.style.left = x + "px";
    el.style.top = y + "px";
    el.style.width = w + "px";
    el.style.height = h + "px";
}

// The field's two rings, as the window paints them.
function drawField(ctx)
{
    const [x, y, w, h] = layout.display.rect;
    const fill = (c, rx, ry, rw, rh) => {
        ctx.fillStyle = c;
        ctx.fillRect(rx, ry, rw, rh);
    };
    fill(layout.display.color, x, y, w, h);
    fill("#9f9f9f", x, y, w - 1, 1);
    fill("#9f9f9f", x, y, 1, h - 1);
    fill("#ffffff", x, y + h - 1, w, 1);
    fill("#ffffff", x + w - 1, y, 1, h);
    fill("#767676", x + 1, y + 1, w - 3, 1);
    fill("#767676", x + 1, y + 1, 1, h - 3);
    fill("#cacaca", x + 1, y + h - 2, w - 2, 1);
    fill("#cacaca", x + w - 2, y + 1, 1, h - 2);
}

// A lamp: filled, white on the top row and the left column, gray on the
// right column and the bottom row below them.
function drawLamp(ctx, look, lit)
{
    const [x, y, w, h] = look.rect;
    ctx.fillStyle = lit ? look.lit : look.unlit;
    ctx.fillRect(x, y, w, h);
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(x, y, w, 1);
    ctx.fillRect(x, y, 1, h);
    ctx.fillStyle = "#808080";
    ctx.fillRect(x + w - 1, y + 1, 1, h - 1);
    ctx.fillRect(x + 1, y + h - 1, w - 1, 1);
}

// The largest fixed-pitch size, up to the field's line height, that shows
// all sixteen cells inside the field, as the window picks it.
function displayFont(ctx)
{
    const d = layout.display;
    const room = d.rect[2] - 2 * d.border - 4 - 1;
    let px = d.font_px;
    for (; px > 8; --px) {
        ctx.font = px + "px KeypadDisplay";
        const m = ctx.measureText("W".repeat(d.cells));
        if (m.fontBoundingBoxAscent + m.fontBoundingBoxDescent <= d.font_px + 0.5 && m.width <= room)
            break;
    }
    ctx.font = px + "px KeypadDisplay";
    const m = ctx.measureText("W");
    return {px, cell : m.width, height : Math.round(m.fontBoundingBoxAscent + m.fontBoundingBoxDescent)};
}

// The window's controls in their places. prefix names the elements; without
// onPress the keys are only shown.
function buildPanel(root, prefix, onPress)
{
    const [width, height] = layout.size;
    root.style.width = width + "px";
    root.style.height = height + "px";
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    root.append(canvas);
    const ctx = canvas.getContext("2d");
    drawField(ctx);

    const keys = layout.keys.map((k) => {
        const key = document.createElement("button");
        key.type = "button";
        key.className = "key";
        key.id = prefix + k.name;
        key.textContent = k.caption;
        key.dataset.key = k.caption;
        key.style.fontSize = layout.font_px + "px";
        place(key, k.rect);
        if (onPress)
            key.addEventListener("click", () => onPress(k.caption));
        else
            key.disabled = true;
        root.append(key);
        return key;
    });

    // After the keys, as in the window's tab order.
    const d = layout.display;
    const edit = document.createElement("div");
    edit.className = "edit1";
    edit.id = prefix + "Edit1";
    edit.tabIndex = onPress ? 0 : -1;
    edit.setAttribute("role", "textbox");
    edit.setAttribute("aria-readonly", "true");
    const inset = d.border + 2;
    place(edit, [ d.rect[0] + inset, d.rect[1], d.rect[2] - 2 * inset, d.rect[3] ]);
    const cells = [];
    for (let i = 0; i < d.cells; ++i) {
        const cell = document.createElement("span");
        cell.className = "cell";
        edit.append(cell);
        cells.push(cell);
    }
    root.append(edit);

    const lit = {};
    for (const look of layout.lamps) {
        lit[look.lamp] = false;
        drawLamp(ctx, look, false);
    }
    root.dataset.upper = root.dataset.lower = "unlit";

    const fitFont = () => {
        const font = displayFont(ctx);
        edit.style.fontSize = font.px + "px";
        // Centred in the field's line as the window centres it, rounding alike.
        const line = d.rect[3] - 2 * d.border - 2;
        edit.style.top = d.rect[1] + d.border + 1 + Math.floor((line - font.height + 1) / 2) + "px";
        edit.style.height = edit.style.lineHeight = font.height + "px";
        for (const cell of cells)
            cell.style.width = font.cell + "px";
    };
    fitFont();
    document.fonts.ready.then(fitFont);

    return {
        keys,
        edit,
        // The field shows the text up to its first zero byte: the state's "display".
        setDisplay(text) {
            const chars = Array.from(text || "");
            cells.forEach((cell, i) => { cell.textContent = i < chars.length ? chars[i] : ""; });
            edit.dataset.text = text || "";
        },
        setLamp(name, on) {
            if (lit[name] === on)
                return;
            lit[name] = on;
            drawLamp(ctx, layout.lamps.find((l) => l.lamp === name), on);
            root.dataset[name] = on ? "lit" : "unlit";
        },
    };
}

// --- The live panel, over the WebSocket ---

const panel = buildPanel($("form1"), "", (key) => request({cmd : "press", key}));
panel.keys[0].focus();

let socket = null;
let nextId = 1;
const pending = new Map();
let token = null;
let closedWhy = "";
let stateAsked = false, stateAgain = false;

const hash = new URLSearchParams(location.hash.slice(1));
if (hash.get("token")) {
    token = hash.get("token");
    history.replaceState(null, "", location.pathname + location.search); // not left in the address bar
}

function setConnection(text) { $("connection").textContent = text; }

function request(fields, then)
{
    if (!socket || socket.readyState !== WebSocket.OPEN)
        return;
    const id = nextId++;
    if (then)
        pending.set(id, then);
    socket.send(JSON.stringify(Object.assign({}, fields, {id})));
}

function connect()
{
    closedWhy = "";
    socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/control");
    socket.onopen = () => {
        setConnection("connected");
        if (token)
            socket.send(JSON.stringify({cmd : "auth", token}));
        request({cmd : "watch"});
        askState();
    };
    socket.onmessage = (message) => {
        const m = JSON.parse(message.data);
        if (m.event)
            return onEvent(m);
        if (m.id !== undefined && pending.has(m.id)) {
            const then = pending.get(m.id);
            pending.delete(m.id);
            return then(m);
        }
        if (m.ok === false)
            closedWhy = m.error;
    };
    socket.onclose = (e) => {
        pending.clear();
        stateAsked = false;
        setConnection("not connected: " + (closedWhy || e.reason || "the simulator went away"));
        if (run.token)
            $("auth").hidden = false;
        else
            setTimeout(connect, 2000); // a simulator restarted on the same port
    };
}

$("auth").addEventListener("submit", (e) => {
    e.preventDefault();
    token = $("auth-token").value;
    $("auth-token").value = "";
    $("auth").hidden = true;
    connect();
});

function askState()
{
    if (stateAsked) {
        stateAgain = true;
        return;
    }
    stateAsked = true;
    request({cmd : "state"}, (s) => {
        stateAsked = false;
        if (s.ok)
            applyState(s);
        if (stateAgain) {
            stateAgain = false;
            askState();
        }
    });
}

function showErrorBox(text)
{
    $("errorbox").hidden = text === null || text === undefined;
    $("errorbox-text").textContent = text || "";
    if (!$("errorbox").hidden)
        $("errorbox-ok").focus();
}

$("errorbox-ok").addEventListener("click", () => request({cmd : "dismiss"}, () => askState()));
$("reset").addEventListener("click", () => request({cmd : "reset"}, () => askState()));

const shown = (v) => (v === null || v === undefined ? "null" : typeof v === "object" ? JSON.stringify(v) : String(v));

function applyState(s)
{
    panel.setDisplay(s.display);
    for (const look of layout.lamps)
        panel.setLamp(look.lamp, s.lamps[look.lamp].lit);
    showErrorBox(s.error_box);
    const line = s.line || {};
    const rows = [
        [ "port", s.port.name
                      + (s.port.open        ? " (open)"
                         : s.port.reopening ? " (reopening)"
                                            : " (closed)") ],
        [ "kind", line.kind ],
        [ "host open", line.host_open ],
        [ "host settings", line.host_settings ],
        [ "settings match", line.settings_match ],
        [ "dropped", s.counters.dropped ],
        [ "line errors", s.counters.line_error ],
        [ "seq", s.seq ],
    ];
    const status = $("status");
    status.replaceChildren();
    for (const [name, value] of rows) {
        const dt = document.createElement("dt");
        dt.textContent = name;
        const dd = document.createElement("dd");
        dd.textContent = shown(value);
        status.append(dt, dd);
    }
    const plan = $("fault-plan");
    plan.replaceChildren();
    for (const f of (s.fault_plan && s.fault_plan.faults) || []) {
        const li = document.createElement("li");
        li.textContent = JSON.stringify(f);
        plan.append(li);
    }
}

// --- Events ---

const logLimit = 1000;
const seenNames = new Set();

function eventText(e)
{
    const fields = Object.assign({}, e);
    delete fields.event;
    delete fields.seq;
    return e.event + " " + JSON.stringify(fields);
}

function addToLog(e)
{
    if (!seenNames.has(e.event)) {
        seenNames.add(e.event);
        const option = document.createElement("option");
        option.textContent = e.event;
        $("log-filter").append(option);
    }
    if ($("log-pause").checked)
        return;
    const filter = $("log-filter").value;
    if (filter && filter !== e.event)
        return;
    const log = $("log");
    const li = document.createElement("li");
    li.textContent = e.seq + " " + eventText(e);
    log.append(li);
    while (log.childElementCount > logLimit)
        log.firstElementChild.remove();
    log.scrollTop = log.scrollHeight;
}

function onEvent(e)
{
    addToLog(e);
    switch (e.event) {
    case "display": panel.setDisplay(e.text); break;
    case "lamp": panel.setLamp(e.lamp, e.lit); break;
    case "error_box": showErrorBox(e.text); break;
    case "dismissed": showErrorBox(null); break;
    case "reset":
    case "line":
    case "line_error":
    case "dropped":
    case "fault": askState(); break;
    }
}

// --- Faults ---

$("fault").addEventListener("submit", (e) => {
    e.preventDefault();
    const fault = {cmd : "fault", kind : $("fault-kind").value};
    if ($("fault-direction").value)
        fault.direction = $("fault-direction").value;
    for (const name of ["probability", "every", "ms", "jitter_ms", "after", "count"]) {
        const text = $("fault-" + name).value.trim();
        if (text !== "")
            fault[name] = Number(text);
    }
    request(fault, (a) => {
        $("fault-answer").textContent = a.ok ? "added" : a.error;
        askState();
    });
});
$("fault-clear").addEventListener("click", () => request({cmd : "fault", clear : true}, (a) => {
                                               $("fault-answer").textContent = a.ok ? "cleared" : a.error;
                                               askState();
                                           }));

// --- Transcripts ---

function fetchFile(path)
{
    return fetch(path, {headers : token ? {Authorization : "Bearer " + token} : {}}).then((r) => {
        if (!r.ok)
            throw new Error(path + ": " + r.status);
        return r.blob();
    });
}

if (run.record) {
    $("download").hidden = false;
    $("download").addEventListener("click", () => fetchFile("/transcript.jsonl").then((blob) => {
        const a = document.createElement("a");
        a.href = URL.createObjectURL(blob);
        a.download = "transcript.jsonl";
        a.click();
        URL.revokeObjectURL(a.href);
    }));
}

// The viewer: the panel as it was after each event of a transcript.
const viewerPanel = buildPanel($("viewer-panel"), "viewer-", null);
let moments = [];

function openTranscript(text)
{
    const events = [];
    for (const line of text.split("\n")) {
        if (!line.trim())
            continue;
        try {
            const e = JSON.parse(line);
            if (e.event && e.event !== "record")
                events.push(e);
        } catch (_) {
            // a line cut off when its run was killed
        }
    }
    let now = {display : "", lamps : {}, errorBox : null};
    for (const look of layout.lamps)
        now.lamps[look.lamp] = false;
    moments = events.map((e) => {
        now = {display : now.display, lamps : Object.assign({}, now.lamps), errorBox : now.errorBox};
        switch (e.event) {
        case "display": now.display = e.text; break;
        case "lamp": now.lamps[e.lamp] = e.lit; break;
        case "error_box": now.errorBox = e.text; break;
        case "dismissed": now.errorBox = null; break;
        case "reset":
            now.display = "";
            now.errorBox = null;
            break;
        }
        return {event : e, panel : now};
    });
    $("viewer").hidden = moments.length === 0;
    $("viewer-at").max = Math.max(0, moments.length - 1);
    showMoment(0);
}

function showMoment(index)
{
    if (!moments.length)
        return;
    index = Math.max(0, Math.min(moments.length - 1, index));
    $("viewer-at").value = index;
    const m = moments[index];
    viewerPanel.setDisplay(m.panel.display);
    for (const look of layout.lamps)
        viewerPanel.setLamp(look.lamp, m.panel.lamps[look.lamp]);
    $("viewer-errorbox").hidden = m.panel.errorBox === null;
    $("viewer-errorbox").textContent = m.panel.errorBox || "";
    $("viewer-where").textContent = "event " + (index + 1) + " of " + moments.length + ", seq " + m.event.seq + ", "
                                    + (m.event.t_us / 1e6).toFixed(3) + " s";
    const around = $("viewer-around");
    around.replaceChildren();
    for (let i = Math.max(0, index - 5); i <= Math.min(moments.length - 1, index + 5); ++i) {
        const li = document.createElement("li");
        li.textContent = (moments[i].event.t_us / 1e6).toFixed(3) + " " + eventText(moments[i].event);
        if (i === index)
            li.className = "at";
        around.append(li);
    }
}

$("viewer-at").addEventListener("input", () => showMoment(Number($("viewer-at").value)));
$("viewer-prev").addEventListener("click", () => showMoment(Number($("viewer-at").value) - 1));
$("viewer-next").addEventListener("click", () => showMoment(Number($("viewer-at").value) + 1));
$("viewer-file").addEventListener("change", () => {
    const file = $("viewer-file").files[0];
    if (file)
        file.text().then(openTranscript);
});
if (run.replay) {
    $("viewer-replayed").hidden = false;
    $("viewer-replayed")
        .addEventListener("click", () => fetchFile("/replay.jsonl").then((b) => b.text()).then(openTranscript));
}

if (run.token && !token)
    $("auth").hidden = false;
else
    connect();
})();
