// The console page: reads the state document, follows its event stream and
// drives the console's JSON endpoints. Every text that comes from the state
// (names, applications, errors, log lines) is inserted as text, never as
// markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  let token = new URLSearchParams(location.search).get("token") || "";
  const supportEmail = document.body.dataset.supportEmail || "";
  const privacyURL = document.body.dataset.privacyUrl || "";

  let currentState = null;
  let lastQRText = "";
  let qrLoaded = false;
  let formDirty = false;
  let servicesDirty = false;
  let guideBrand = "other";
  let guideFallback = false;
  let toastTimer = 0;
  let stale = false;
  let statusMode = "off";
  let stateAt = 0;

  const TOAST_MS = 2200;
  const RECHECK_MS = 1800;
  const CARD_TEXT_LIMIT = 280;
  const OFFLINE_ERROR = "连不上 Tessaro，请确认运行它的设备已开机并连在网络上";

  // ---------------------------------------------------------------- server

  function withToken(path) {
    if (!token) return path;
    return path + (path.indexOf("?") >= 0 ? "&" : "?") + "token=" + encodeURIComponent(token);
  }

  function authHeaders(extra) {
    const h = Object.assign({}, extra || {});
    if (token) h["X-Relay-Token"] = token;
    return h;
  }

  // A request the console never answered (it is stopped, or the network is
  // gone) fails in the browser's words; the page says it in its own.
  async function reach(url, init) {
    try {
      return await fetch(url, init);
    } catch (e) {
      setStale(true);
      throw new Error(OFFLINE_ERROR);
    }
  }

  async function readState() {
    const r = await reach(withToken("/api/state"), { headers: authHeaders(), cache: "no-store" });
    if (!r.ok) throw new Error("请求失败 (" + r.status + ")");
    return r.json();
  }

  async function post(path, body) {
    const r = await reach(withToken(path), {
      method: "POST",
      headers: authHeaders({ "Content-Type": "application/json" }),
      body: JSON.stringify(body || {}),
      cache: "no-store",
    });
    let data = {};
    try {
      data = await r.json();
    } catch (e) {
      data = {};
    }
    if (!data || typeof data !== "object") data = {};
    if (!r.ok || data.ok === false) {
      throw new Error(data.error || "请求失败 (" + r.status + ")");
    }
    if (data.state) render(data.state);
    return data;
  }

  // ---------------------------------------------------------------- events

  // Browsers open only a few connections per host, and an event stream
  // holds one for as long as its tab is open. The tabs of one browser share
  // a single stream: the leader holds it and hands every state to the
  // others over a BroadcastChannel; when the leader goes (closed, crashed,
  // asleep), the first tab that notices takes over. Two leaders at once
  // (both claimed together) settle on the lower tab ID.
  const CHANNEL_NAME = "tessaro-console-events";
  const BEAT_MS = 1000;
  const FIRST_LEADER_WAIT_MS = 500;
  const LEADER_LOST_MS = 3500;
  const CLAIM_JITTER_MS = 300;
  const STREAM_SILENT_MS = 3500;
  const STREAM_RETRY_MS = 3000;
  const tabID = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
  let channel = null;
  let leader = false;
  let leaderID = "";
  let leaderSeenAt = 0;
  let claimTimer = 0;
  let source = null;
  let beatTimer = 0;
  let eventAt = 0;

  function broadcast(msg) {
    if (!channel) return;
    msg.from = tabID;
    try {
      channel.postMessage(msg);
    } catch (e) {
      // A closing page may refuse to post; the others notice its silence.
    }
  }

  function onStreamState(s) {
    eventAt = Date.now();
    receivedState(s);
    broadcast({ type: "state", state: s, online: true });
  }

  function receivedState(s) {
    if (!s || typeof s !== "object") return;
    stateAt = Date.now();
    setStale(false);
    render(s);
  }

  function openStream() {
    if (typeof EventSource === "undefined" || source) return;
    eventAt = Date.now();
    source = new EventSource(withToken("/api/events"));
    source.addEventListener("state", (ev) => {
      let s;
      try {
        s = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      onStreamState(s);
    });
    source.addEventListener("error", () => {
      setStale(true);
      broadcast({ type: "beat", online: false });
      // A refused stream is not retried by the browser; retry it here.
      if (source && source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(() => {
          if (leader) openStream();
        }, STREAM_RETRY_MS);
      }
    });
  }

  function closeStream() {
    if (source) source.close();
    source = null;
  }

  function becomeLeader() {
    clearTimeout(claimTimer);
    if (leader) return;
    leader = true;
    leaderID = tabID;
    openStream();
    broadcast({ type: "beat", online: !stale });
    beatTimer = setInterval(() => {
      // A stream that went quiet without an error (a half-open connection)
      // counts as lost as well.
      if (source && Date.now() - eventAt > STREAM_SILENT_MS) {
        setStale(true);
        closeStream();
        openStream();
      }
      broadcast({ type: "beat", online: !stale });
    }, BEAT_MS);
  }

  function stepDown() {
    leader = false;
    clearInterval(beatTimer);
    closeStream();
  }

  function claimSoon() {
    clearTimeout(claimTimer);
    claimTimer = setTimeout(() => {
      if (!leader && Date.now() - leaderSeenAt > LEADER_LOST_MS) becomeLeader();
      else if (!leader && !leaderID) becomeLeader();
    }, Math.random() * CLAIM_JITTER_MS);
  }

  function onShared(m) {
    if (!m || typeof m !== "object" || typeof m.from !== "string" || m.from === tabID) return;
    if (m.type === "hello") {
      if (leader && currentState) broadcast({ type: "state", state: currentState, online: !stale });
      return;
    }
    if (m.type === "bye") {
      if (m.from === leaderID) {
        leaderID = "";
        leaderSeenAt = 0;
        claimSoon();
      }
      return;
    }
    if (m.type !== "beat" && m.type !== "state") return;
    if (leader) {
      if (m.from > tabID) return;
      stepDown();
    }
    clearTimeout(claimTimer);
    leaderID = m.from;
    leaderSeenAt = Date.now();
    if (m.type === "state") receivedState(m.state);
    else if (m.online === false) setStale(true);
  }

  function startEvents() {
    if (typeof BroadcastChannel === "undefined") {
      becomeLeader();
      return;
    }
    channel = new BroadcastChannel(CHANNEL_NAME);
    channel.addEventListener("message", (ev) => onShared(ev.data));
    broadcast({ type: "hello" });
    claimTimer = setTimeout(() => {
      if (!leaderID) becomeLeader();
    }, FIRST_LEADER_WAIT_MS + Math.random() * CLAIM_JITTER_MS);
    setInterval(() => {
      if (!leader && leaderID && Date.now() - leaderSeenAt > LEADER_LOST_MS) {
        leaderID = "";
        setStale(true);
        claimSoon();
      }
    }, BEAT_MS);
    window.addEventListener("pagehide", () => {
      if (leader) broadcast({ type: "bye" });
    });
  }

  // The console cannot be reached: the page says so and marks what it shows
  // as old until a fresh state arrives.
  function setStale(on) {
    if (stale === on) {
      if (on) renderOffline();
      return;
    }
    stale = on;
    setClass(document.body, "state-" + statusMode + (stale ? " stale" : ""));
    renderOffline();
  }

  function renderOffline() {
    setHidden($("offline"), !stale);
    if (!stale) return;
    const at = stateAt ? new Date(stateAt) : null;
    setText(
      $("offlineText"),
      at
        ? "正在自动重连。下面显示的是 " + pad2(at.getHours()) + ":" + pad2(at.getMinutes()) + ":" + pad2(at.getSeconds()) +
            " 的状态，可能已经过时。"
        : "正在自动重连，恢复后页面会自动更新。",
    );
  }

  // ---------------------------------------------------------------- helpers

  function toast(msg) {
    const el = $("toast");
    el.textContent = msg;
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.hidden = true;
    }, TOAST_MS);
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // Rendering changes only what differs, so a text selection, keyboard
  // focus or a button disabled during its call survive the state events.
  function setText(node, text) {
    const t = String(text);
    if (node.textContent !== t) node.textContent = t;
  }

  function setClass(node, cls) {
    if (node.className !== cls) node.className = cls;
  }

  function setHidden(node, hidden) {
    const h = Boolean(hidden);
    if (node.hidden !== h) node.hidden = h;
  }

  // Keeps one child element per item, in order, matched by key: a row whose
  // key stays is kept and updated, new keys are made, gone keys removed.
  function syncRows(parent, items, keyOf, make, update) {
    const old = new Map();
    for (const c of Array.from(parent.children)) old.set(c.dataset.key, c);
    const seen = new Map();
    let at = 0;
    for (const item of items) {
      const base = String(keyOf(item));
      const n = seen.get(base) || 0;
      seen.set(base, n + 1);
      const key = n ? base + "#" + n : base;
      let node = old.get(key);
      if (node) {
        old.delete(key);
      } else {
        node = make(item);
        node.dataset.key = key;
      }
      update(node, item);
      if (parent.children[at] !== node) parent.insertBefore(node, parent.children[at] || null);
      at++;
    }
    for (const n of old.values()) n.remove();
  }

  function button(label, cls, onClick) {
    const b = el("button", "btn" + (cls ? " " + cls : ""), label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  async function copyText(text, okMsg, promptLabel) {
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      toast(okMsg);
    } catch (e) {
      window.prompt(promptLabel, text);
    }
  }

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  function str(v) {
    return typeof v === "string" ? v : "";
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function pad2(n) {
    return String(n).padStart(2, "0");
  }

  // HH:MM:SS, with the day count in front from one day on.
  function clock(sec) {
    let s = Math.max(0, Math.floor(num(sec)));
    const days = Math.floor(s / 86400);
    s %= 86400;
    const text = pad2(Math.floor(s / 3600)) + ":" + pad2(Math.floor((s % 3600) / 60)) + ":" + pad2(s % 60);
    return days > 0 ? days + " 天 " + text : text;
  }

  function playTime(sec) {
    const s = Math.max(0, Math.floor(num(sec)));
    if (s < 60) return "刚刚连入";
    if (s < 3600) return "已游玩 " + Math.floor(s / 60) + " 分钟";
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return m > 0 ? "已游玩 " + h + " 小时 " + m + " 分" : "已游玩 " + h + " 小时";
  }

  function deviceLabel(platform) {
    switch (str(platform)) {
      case "android":
        return "安卓设备";
      case "nas":
        return "NAS / Docker";
      case "linux":
        return "Linux 主机";
      case "mac":
        return "Mac";
      case "ios":
        return "iPhone";
      case "box":
        return "直连盒";
      default:
        return "电脑";
    }
  }

  function routerLabel(brand) {
    switch (str(brand)) {
      case "xiaomi":
        return "小米/Redmi";
      case "huawei":
        return "华为/荣耀";
      case "zte":
        return "中兴";
      case "tplink":
        return "TP-Link/水星";
      case "asus":
        return "华硕";
      case "openwrt":
        return "OpenWrt/软路由";
      default:
        return "路由器/光猫";
    }
  }

  // Only plain web addresses become links; anything else stays text.
  function safeHTTPURL(u) {
    return /^https?:\/\/[^\s"'<>]+$/i.test(str(u)) ? u : "";
  }

  function isRunning(s) {
    return s.isRunning === true;
  }

  function needsFirewall(s) {
    return isRunning(s) && s.goos === "windows" && !s.firewallAllowed;
  }

  function tierOf(s) {
    const t = str(s.healthTier);
    if (t) return t;
    if (needsFirewall(s)) return "actionNeeded";
    return isRunning(s) ? "great" : "blocked";
  }

  // ---------------------------------------------------------------- render

  function render(s) {
    if (!s || typeof s !== "object") return;
    currentState = s;
    renderStatus(s);
    renderBanner(s);
    renderHosts(s);
    renderPairing(s);
    renderDiagnostics(s);
    if (!formDirty) $("nameInput").value = str(s.relayName);
    if (!servicesDirty) fillServices(s);
    renderWOL(s);
    setHidden($("autoCard"), s.goos !== "windows");
    $("autoSwitch").checked = s.autoStart === true;
    if (!$("guideDialog").hidden) renderGuide();
    if (!$("diagDialog").hidden) renderDiagCard();
  }

  function statusModel(s) {
    const running = isRunning(s);
    const active = str(s.activeClientName) !== "";
    const tier = tierOf(s);
    const label = deviceLabel(s.platform);
    if (!running) {
      return { mode: "off", title: "家庭直连已暂停", sub: "开启后，出门用手机流量也能连回家玩 PS5" };
    }
    if (active) {
      return { mode: "playing", title: "手机正在远程游玩", sub: "正在转发家里 PS5 画面 · 保持" + label + "开启即可" };
    }
    if (str(s.lastError) !== "" || tier === "blocked" || tier === "actionNeeded") {
      return {
        mode: "alert",
        title: str(s.healthHeadline) || (needsFirewall(s) ? "还差一步即可使用" : "连接遇到一点问题"),
        sub: str(s.healthSummary) || "可点击下方指引或右上角诊断求助查看详情",
      };
    }
    if (tier === "advisory") {
      return {
        mode: "advisory",
        title: str(s.healthHeadline) || "本地已就绪，但家里网络可能拦住 5G",
        sub: str(s.healthSummary) || "建议花 2 分钟按下方指引开启 IPv6，出门更稳",
      };
    }
    const hasHosts = list(s.discoveredHosts).length > 0;
    return {
      mode: "ready",
      title: str(s.healthHeadline) || "已就绪，出门随时可连",
      sub: (hasHosts ? "已找到家里 PS5 · " : "正在等待发现家里 PS5 · ") + label + "已就绪",
    };
  }

  function renderStatus(s) {
    const m = statusModel(s);
    setClass(document.body, "state-" + m.mode + (stale ? " stale" : ""));
    statusMode = m.mode;
    setText($("statusTitle"), m.title);
    setText($("statusSub"), m.sub);

    const tag = $("channelTag");
    if (m.mode === "ready") {
      const v6 = list(s.globalIPv6s).length > 0;
      const upnp = s.upnpIPv4Mapped === true;
      setText(tag, v6 ? (upnp ? "IPv6 + UPnP 双通道" : "IPv6 直连通道") : upnp ? "UPnP 直连通道" : "直连通道");
      setHidden(tag, false);
    } else {
      setHidden(tag, true);
    }

    const strip = $("playStrip");
    if (m.mode === "playing") {
      setText($("playName"), str(s.activeClientName));
      setText($("playTime"), playTime(s.activeSessionSec));
      setHidden(strip, false);
    } else {
      setHidden(strip, true);
    }

    const power = $("btnPower");
    const running = isRunning(s);
    setText(power, running ? "暂停直连" : "开启直连");
    setClass(power, running ? "btn" : "btn primary");

    $("hostCard").classList.toggle("dimmed", !running);
    $("pairCard").classList.toggle("dimmed", !running);
    $("btnRefresh").disabled = !running;

    const label = deviceLabel(s.platform);
    setText($("pairStep1"), "保持这台" + label + "开启并挂在后台");
    setText($("nameLabel"), "这台" + label + "的名称");
  }

  function renderBanner(s) {
    const banner = $("banner");
    const actions = $("bannerActions");
    const buttons = [];
    const running = isRunning(s);
    const tier = tierOf(s);
    const diagButton = () => ({ label: "诊断求助卡", cls: "small", fn: openDiagCard });
    const guideButton = (label) => ({ label: label, cls: "small primary", fn: openGuide });
    const sync = () =>
      syncRows(
        actions,
        buttons,
        (b) => b.label,
        (b) => button(b.label, b.cls, b.fn),
        () => {},
      );
    let title = "";
    let text = "";
    let style = "";
    if (str(s.lastError) !== "") {
      title = "服务出现异常";
      text = str(s.lastError);
      style = "error";
      buttons.push(diagButton());
    } else if (needsFirewall(s)) {
      title = "还差一步：需要放行系统网络权限";
      text = "放行后，手机出门用 4G/5G 才能顺利连回家。";
      buttons.push({ label: "一键放行", cls: "small primary", fn: allowFirewall });
    } else if (running && tier === "actionNeeded" && s.triageScenario === "crossSubnetNoPS5") {
      title = "还没找到家里的 PS5";
      text = str(s.healthSummary) || "确认 PS5 已开机/待机且和这台设备连在同一台路由器下。";
      buttons.push(guideButton("排查找不到 PS5"), diagButton());
    } else if (running && tier === "advisory") {
      title = str(s.healthHeadline) || "家里网络建议优化";
      text = str(s.healthSummary) || "按 2 分钟指引打开 IPv6 后，出门 5G 连接成功率会高很多。";
      if (s.tunProxyActive === true) style = "info";
      buttons.push(guideButton("2 分钟优化指引"), diagButton());
    } else if (running && tier === "blocked") {
      title = str(s.healthHeadline) || "外网连接受阻";
      text = str(s.healthSummary) || "请检查网络或打开诊断求助卡排查。";
      buttons.push(guideButton("查看排查指引"), diagButton());
    } else if (running && s.tunProxyActive === true) {
      title = "检测到代理软件运行中";
      text = "若手机出门连不上，请在代理软件中开启「绕过局域网」或允许游戏 UDP 端口。";
      style = "info";
      buttons.push(diagButton());
    } else {
      sync();
      setHidden(banner, true);
      return;
    }
    sync();
    setText($("bannerTitle"), title);
    setText($("bannerText"), text);
    setClass(banner, "banner" + (style ? " " + style : ""));
    setHidden(banner, false);
  }

  function renderHosts(s) {
    const hosts = list(s.discoveredHosts).filter((h) => h && typeof h === "object");
    const ul = $("hostList");
    setHidden($("hostEmpty"), hosts.length > 0);
    setHidden(ul, hosts.length === 0);
    syncRows(
      ul,
      hosts,
      (h) => str(h.hostID).toLowerCase() || str(h.ip),
      () => {
        const li = el("li");
        const info = el("div");
        info.append(el("div", "host-name"), el("div", "host-sub"));
        li.append(info, el("span", "pill"));
        return li;
      },
      (li, h) => {
        const app = str(h.runningAppName);
        setText(li.querySelector(".host-name"), str(h.name) || "PS5");
        setText(li.querySelector(".host-sub"), app ? "正在运行：" + app : "已自动发现家里主机 · 随时可远程唤醒");
        const pill = li.lastElementChild;
        if (h.state === "ready") {
          setClass(pill, "pill ready");
          setText(pill, "开机");
        } else if (h.state === "standby") {
          setClass(pill, "pill standby");
          setText(pill, "待机");
        } else {
          setClass(pill, "pill");
          setText(pill, "在线");
        }
      },
    );
  }

  function renderPairing(s) {
    const text = str(s.qrPairingURL) || str(s.pairingURL);
    if (text && text !== lastQRText) {
      lastQRText = text;
      const src = withToken("/api/qr.svg?v=" + Date.now());
      $("qrImg").src = src;
      $("qrZoomImg").src = src;
      qrLoaded = true;
    }
  }

  function renderDiagnostics(s) {
    const running = isRunning(s);
    setText($("rowUptime"), running ? "运行中 · " + clock(s.serviceUptimeSec) : "未开启");

    let client = "等待连入";
    if (str(s.activeClientName)) {
      client = s.activeClientName + "（" + playTime(s.activeSessionSec) + "）";
    } else if (str(s.lastDisconnectedClient) && num(s.lastDisconnectedSec) > 0) {
      client = "上次：" + s.lastDisconnectedClient + "（" + clock(s.lastDisconnectedSec) + "）";
    }
    setText($("rowClient"), client);

    const wan = $("rowWAN");
    const tier = tierOf(s);
    if (!running) {
      setText(wan, "未开启");
      setClass(wan, "");
    } else if (tier === "great") {
      setText(wan, str(s.healthSummary) || "状态良好（可远程连接）");
      setClass(wan, "good-text");
    } else if (tier === "advisory" || tier === "actionNeeded") {
      setText(wan, str(s.healthHeadline) || "可能受限，建议按指引优化");
      setClass(wan, "amber-text");
    } else {
      setText(wan, str(s.healthHeadline) || "受阻，请点击诊断求助");
      setClass(wan, "red-text");
    }

    const router = [routerLabel(s.routerBrand)];
    if (str(s.routerDescription)) router.push(s.routerDescription);
    if (str(s.routerAdminURL)) router.push(s.routerAdminURL);
    setText($("rowRouter"), router.join(" · "));

    const names = list(s.discoveredHosts).map((h) => (h && str(h.name)) || "PS5");
    setText($("rowHosts"), names.length ? names.join("、") : "暂未找到 PS5");

    const logProblem = str(s.logFileProblem);
    $("rowLogFileWrap").hidden = logProblem === "";
    setText($("rowLogFile"), logProblem);

    const fwWrap = $("rowFirewallWrap");
    const fw = $("rowFirewall");
    fwWrap.hidden = s.goos !== "windows";
    const parts = s.firewallAllowed ? ["ok"] : ["need", "allow"];
    syncRows(
      fw,
      parts,
      (k) => k,
      (k) => {
        if (k === "ok") return el("span", "good-text", "已允许");
        if (k === "need") return el("span", "amber-text", "需要放行后才能远程连接 ");
        return button("一键放行", "small primary", allowFirewall);
      },
      () => {},
    );
  }

  // ---------------------------------------------------------------- settings

  const PRESET_BOXES = [
    ["moonlight", "presetMoonlight"],
    ["xbox", "presetXbox"],
    ["lan_web", "presetLANWeb"],
  ];

  function fillServices(s) {
    const presets = Array.isArray(s.servicePresets) ? s.servicePresets : ["ps5"];
    for (const [name, id] of PRESET_BOXES) $(id).checked = presets.indexOf(name) >= 0;
    $("tcpPorts").value = list(s.extraTCPPorts).join(", ");
    $("udpPorts").value = list(s.extraUDPPorts).join(", ");
    const limit = Math.floor(num(s.maxConcurrentSessions)) || 1;
    const sel = $("sessionLimit");
    let found = false;
    for (const o of sel.options) if (Number(o.value) === limit) found = true;
    if (!found) {
      const o = el("option", "", limit + " 台同时连接");
      o.value = String(limit);
      sel.append(o);
    }
    sel.value = String(limit);
  }

  // Splits at white space, commas and semicolons; every piece must be a port.
  function parsePorts(text) {
    const out = [];
    for (const piece of String(text).split(/[\s,;]+/)) {
      if (piece === "") continue;
      if (!/^\d+$/.test(piece) || Number(piece) < 1 || Number(piece) > 65535) {
        throw new Error("无效端口号：" + piece + "（须为 1-65535）");
      }
      const n = Number(piece);
      if (out.indexOf(n) < 0) out.push(n);
    }
    return out;
  }

  async function saveServices() {
    let tcp;
    let udp;
    try {
      tcp = parsePorts($("tcpPorts").value);
      udp = parsePorts($("udpPorts").value);
    } catch (e) {
      toast(e.message);
      return;
    }
    const presets = ["ps5"];
    for (const [name, id] of PRESET_BOXES) if ($(id).checked) presets.push(name);
    const limit = Number($("sessionLimit").value) || 1;
    try {
      servicesDirty = false;
      await post("/api/services", {
        servicePresets: presets,
        extraTCPPorts: tcp,
        extraUDPPorts: udp,
        maxConcurrentSessions: limit,
      });
      toast("已保存通用直连场景与并发配置");
    } catch (e) {
      servicesDirty = true;
      toast(e.message);
    }
  }

  async function saveName() {
    const s = currentState || {};
    const port = Math.floor(num(s.boundPort)) || 49295;
    try {
      await post("/api/config", {
        name: $("nameInput").value.trim(),
        port: port,
        customHost: str(s.customHost),
        signalURL: str(s.signalURL),
      });
      formDirty = false;
      if (currentState) $("nameInput").value = str(currentState.relayName);
      toast("名称已保存");
    } catch (e) {
      toast(e.message);
    }
  }

  function renderWOL(s) {
    const devices = list(s.wolDevices).filter((d) => d && typeof d === "object");
    setHidden($("wolEmpty"), devices.length > 0);
    syncRows(
      $("wolList"),
      devices,
      (d) => str(d.id) || str(d.mac),
      () => {
        const li = el("li");
        const info = el("div");
        info.append(el("div", "host-name"), el("div", "host-sub"));
        const acts = el("div", "wol-actions");
        // The row outlives renders; its buttons act on the device it shows now.
        const act = (b, path, done) => async () => {
          const d = li.device || {};
          const label = str(d.name) || str(d.mac);
          b.disabled = true;
          try {
            await post(path, { id: str(d.id) });
            toast(done(label));
          } catch (e) {
            toast(e.message);
          } finally {
            b.disabled = false;
          }
        };
        const wake = button("唤醒", "small primary", () => {});
        const del = button("删除", "small danger", () => {});
        wake.addEventListener("click", act(wake, "/api/wol/wake", (label) => "已发送远程开机信号：" + label));
        del.addEventListener("click", act(del, "/api/wol/delete", () => "已删除 WOL 设备"));
        acts.append(wake, del);
        li.append(info, acts);
        return li;
      },
      (li, d) => {
        li.device = d;
        setText(li.querySelector(".host-name"), str(d.name) || str(d.mac));
        setText(li.querySelector(".host-sub"), str(d.mac) + (str(d.ip) ? " · " + d.ip : ""));
      },
    );
  }

  async function saveWOL() {
    const mac = $("wolMAC").value.trim();
    if (!mac) {
      toast("请输入设备网卡 MAC 地址");
      return;
    }
    try {
      await post("/api/wol/devices", { name: $("wolName").value.trim(), mac: mac, ip: $("wolIP").value.trim() });
      $("wolName").value = "";
      $("wolMAC").value = "";
      $("wolIP").value = "";
      toast("已保存唤醒设备");
    } catch (e) {
      toast(e.message);
    }
  }

  // ---------------------------------------------------------------- actions

  async function togglePower() {
    const b = $("btnPower");
    const running = currentState ? isRunning(currentState) : false;
    b.disabled = true;
    try {
      await post("/api/toggle", { enabled: !running });
    } catch (e) {
      toast(e.message);
    } finally {
      b.disabled = false;
    }
  }

  async function refresh() {
    try {
      await post("/api/refresh");
      toast("正在刷新家里主机与网络状态…");
    } catch (e) {
      toast(e.message);
    }
  }

  async function allowFirewall() {
    try {
      await post("/api/firewall");
      toast("已放行系统网络权限");
    } catch (e) {
      toast(e.message);
    }
  }

  async function setAutostart() {
    const sw = $("autoSwitch");
    const on = sw.checked;
    try {
      await post("/api/autostart", { enabled: on });
      toast(on ? "已开启开机自启动" : "已关闭开机自启动");
    } catch (e) {
      sw.checked = !on;
      toast(e.message);
    }
  }

  function exportLogs() {
    location.href = withToken("/api/logs/export");
  }

  // ---------------------------------------------------------------- layers

  function show(id) {
    $(id).hidden = false;
  }

  function hide(id) {
    $(id).hidden = true;
  }

  function openDrawer(tab) {
    setHidden($("drawer"), false);
    setHidden($("drawerBackdrop"), false);
    selectTab(tab || "diag");
  }

  function closeDrawer() {
    setHidden($("drawer"), true);
    setHidden($("drawerBackdrop"), true);
  }

  function selectTab(tab) {
    const diag = tab !== "settings";
    $("tabDiag").classList.toggle("active", diag);
    $("tabSettings").classList.toggle("active", !diag);
    setHidden($("paneDiag"), !diag);
    setHidden($("paneSettings"), diag);
  }

  // Escape closes the topmost layer only.
  const LAYERS = [
    ["diagDialog", () => hide("diagDialog")],
    ["guideDialog", () => hide("guideDialog")],
    ["qrDialog", () => hide("qrDialog")],
    ["confirmDialog", () => hide("confirmDialog")],
    ["drawer", closeDrawer],
  ];

  function onKey(ev) {
    if (ev.key !== "Escape") return;
    for (const [id, close] of LAYERS) {
      if (!$(id).hidden) {
        close();
        ev.preventDefault();
        return;
      }
    }
  }

  // ---------------------------------------------------------------- guide

  const GUIDE_BRANDS = [
    ["xiaomi", "小米/Redmi"],
    ["huawei", "华为/荣耀"],
    ["zte", "中兴"],
    ["tplink", "TP-Link/水星"],
    ["asus", "华硕"],
    ["openwrt", "OpenWrt/软路由"],
    ["other", "光猫/其他"],
  ];

  const RECHECK = "完成后点「我改好了，立即复检」。";

  function brandSteps(brand, doubleNAT) {
    switch (brand) {
      case "zte":
        return [
          doubleNAT
            ? "进入中兴路由器后台 › 网络 › IPv6，把 LAN 侧 IPv6 模式设为「Passthrough（IPv6 桥）」；或把前级设备改为 AP 有线中继。"
            : "进入中兴后台 › 网络 › IPv6，开启 WAN 与 LAN 的 IPv6；若由光猫拨号，把 LAN 侧 IPv6 选为「Passthrough（IPv6 桥）」。",
          "如有「IPv6 防火墙」选项，请将其关闭并保存。",
          "重新连接电脑的 Wi-Fi 或网线，让电脑拿到新的 IPv6 地址，" + RECHECK,
        ];
      case "xiaomi":
        return [
          doubleNAT
            ? "打开小米路由器后台 › 高级设置 › IPv6，优先选择「Native」；若拿不到地址，把工作模式改为有线中继（AP）模式。"
            : "打开小米路由器后台 › 高级设置 › IPv6，开启 IPv6 并选择「Native」模式（不要选 NAT6）。",
          "关闭 IPv6 防火墙，并在 高级设置 › 端口转发 中开启 UPnP。",
          "保存设置，" + RECHECK,
        ];
      case "huawei":
        return [
          doubleNAT
            ? "进入华为/荣耀路由器后台 › 更多功能 › 网络设置 › IPv6，开启 IPv6（自动或桥接）；或把上网方式改为「桥接（AP）」。"
            : "进入华为/荣耀路由器后台 › 更多功能 › 网络设置，开启 IPv6，并在 网络功能 中开启 UPnP。",
          "在 安全设置 中关闭 IPv6 / SPI 防火墙。",
          "保存设置，" + RECHECK,
        ];
      case "tplink":
        return [
          doubleNAT
            ? "进入 TP-Link/水星后台 › 应用管理 › IPv6，优先选择桥接模式；若由路由器拨号，选择「PPPoEv6」并勾选「使用 IPv4 拨号信息」。"
            : "进入 TP-Link/水星后台 › 应用管理 › IPv6，开启 IPv6：路由器拨号时选「PPPoEv6」并勾选「使用 IPv4 拨号信息」，光猫拨号时选「DHCPv6」或桥接。",
          "保存设置；若仍拿不到地址，请重启路由器或改用 AP 模式。",
          RECHECK,
        ];
      case "asus":
        return [
          doubleNAT
            ? "进入华硕后台 › 高级设置 › IPv6，WAN IPv6 连接类型选「Passthrough」，或把路由器切换为无线接入点（AP）模式。"
            : "进入华硕后台 › 高级设置 › IPv6，连接类型选「Native」，并关闭 IPv6 防火墙。",
          "在 外部网络(WAN) 中确认 UPnP 已开启。",
          "点击应用本页面设置，" + RECHECK,
        ];
      case "openwrt":
        return [
          "进入 网络 › 接口 › LAN › DHCP 服务器 › IPv6 设置，把路由通告服务、DHCPv6 服务和 NDP 代理设为混合模式或中继模式。",
          "在 网络 › 防火墙 › 通信规则 中放行到目标设备的 IPv6 入站流量。",
          "保存并应用，" + RECHECK,
        ];
      default:
        return [
          doubleNAT
            ? "打开路由器的 IPv6 设置，把 IPv6 模式设为桥接、中继或 Passthrough（不要选 NAT6）；或把第二台路由器改为 AP 有线中继。"
            : "打开路由器的 IPv6 设置：光猫拨号时选桥接或中继，路由器拨号时选 PPPoEv6 或 Native，并开启 UPnP。",
          "如有「IPv6 防火墙」选项，请将其关闭。",
          "保存设置，" + RECHECK,
        ];
    }
  }

  function guideModel(s) {
    const scenario = guideFallback ? "routerUnsupportedFallback" : str(s.triageScenario);
    const code = str(s.triageCode);
    if (scenario === "routerUnsupportedFallback") {
      return {
        title: "进不去路由器 / 合租校园网？试试这些现成方案",
        sub: "不用动光猫或路由器，直接换下面任意一种方式连回家：",
        brand: false,
        carrier: false,
        steps: [
          "在 Bellwyn 中选择主机账号自带的远程连接（「PlayStation 账号直连」），无需改动电脑或路由器。",
          "如果家里已经装了 Tailscale 等组网工具，在 Bellwyn 中选择「异地组网」线路连接。",
          "若电脑上的防火墙或代理软件拦截，可先临时关闭测试，或发送诊断求助卡给我们。",
        ],
      };
    }
    if (scenario === "crossSubnetNoPS5") {
      return {
        title: "还没找到家里的 PS5（跨网段或未开开关）",
        sub: "通常是因为电脑和 PS5 插在不同路由器上（一个在光猫，一个在无线路由）：",
        brand: true,
        carrier: false,
        steps: [
          "在 PS5 上打开「设置 › 系统 › 遥控游玩 › 启用遥控游玩」，并保持开机或待机。",
          "把第二台路由器改为 AP 模式（有线中继或桥接），让电脑和 PS5 处在同一网段。",
          "或者把电脑和 PS5 都接到同一台主路由器下，" + RECHECK,
        ],
      };
    }
    if (scenario === "localHostBlocker" && code === "#RELAY_HOST_TUN_PROXY") {
      return {
        title: "检测到电脑代理 / 加速器运行中",
        sub: "部分代理的 TUN/虚拟网卡模式会接管 UDP 流量，导致手机 5G 打洞无回应：",
        brand: false,
        carrier: false,
        steps: [
          "在代理或加速器中开启「绕过局域网」，或临时关闭 TUN 模式测试。",
          "确认安全软件没有拦截 Tessaro 的 UDP 端口 49295。",
          RECHECK,
        ],
      };
    }
    if (scenario === "localHostBlocker" && code === "#RELAY_CLOCK_DRIFT") {
      return {
        title: "电脑系统时间偏差较大",
        sub: "时间偏差过大会影响加密打洞签名校验，请花 10 秒同步时间：",
        brand: false,
        carrier: false,
        steps: [
          "Windows：打开 设置 › 时间和语言 › 日期和时间，点击「立即同步」。",
          "Mac 与 Linux：在系统设置中开启自动设置时间（NTP）。",
          RECHECK,
        ],
      };
    }
    if (scenario === "localHostBlocker") {
      return {
        title: "检查本机权限与防休眠设置",
        sub: "确认以下几项已就绪，手机出门才能随时连回家：",
        brand: false,
        carrier: false,
        steps: [
          "在系统网络权限处点「一键放行」；笔记本插电时请设置合盖不休眠。",
          "临时关闭安全软件或代理工具测试。",
          RECHECK,
        ],
      };
    }
    if (scenario === "hasIPv6ButBlocked") {
      return {
        title: "家里已有 IPv6，检查防火墙拦截",
        sub: "基站已拿到公网 IPv6，若手机 5G 仍连不上通常是路由器「IPv6 防火墙」挡住了：",
        brand: true,
        carrier: false,
        steps: [
          "进入路由器后台，关闭「IPv6 防火墙」并保存。",
          "检查电脑自带防火墙和安装的安全软件，确认没有拦截 UDP 流量。",
          RECHECK,
        ],
      };
    }
    return {
      title:
        scenario === "cgnatSymmetricNoIPv6"
          ? "开启路由器 IPv6，绕开运营商共享内网限制"
          : "2 分钟开启路由器 IPv6，打通出门 5G 直连",
      sub: "开启 IPv6 后手机 5G 可直接穿回家里（无需公网 IPv4，也不改家里网线）：",
      brand: true,
      carrier: true,
      steps: brandSteps(guideBrand, scenario === "doubleNATNoIPv6"),
    };
  }

  function openGuide() {
    const s = currentState || {};
    guideBrand = str(s.routerBrand) || "other";
    if (!GUIDE_BRANDS.some((b) => b[0] === guideBrand)) guideBrand = "other";
    guideFallback = false;
    show("guideDialog");
    renderGuide();
  }

  function renderGuide() {
    const s = currentState || {};
    const tier = str(s.healthTier) || "advisory";
    const badge = $("guideBadge");
    if (tier === "great") {
      setClass(badge, "badge good");
      setText(badge, str(s.healthHeadline) || "已就绪，出门随时可连");
    } else if (tier === "blocked") {
      setClass(badge, "badge muted");
      setText(badge, str(s.healthHeadline) || "外网连接受阻");
    } else {
      setClass(badge, "badge");
      setText(badge, str(s.healthHeadline) || "建议优化");
    }

    const m = guideModel(s);
    setText($("guideTitle"), m.title || "家里网络 2 分钟优化指引");
    setText($("guideSub"), m.sub);

    const adminURL = str(s.routerAdminURL);
    setHidden($("guideRouterBar"), !(m.brand && adminURL));
    setText($("guideRouterURL"), adminURL);
    const open = $("guideRouterOpen");
    const safe = safeHTTPURL(adminURL);
    open.href = safe || "#";
    open.hidden = !safe;

    setHidden($("guideBrands"), !m.brand);
    syncRows(
      $("guideBrandPills"),
      GUIDE_BRANDS,
      (b) => b[0],
      ([id, label]) => {
        const p = el("button", "pill-btn", label);
        p.type = "button";
        p.dataset.brand = id;
        p.addEventListener("click", () => {
          guideBrand = id;
          renderGuide();
        });
        return p;
      },
      (p, [id, label]) => {
        setClass(p, "pill-btn" + (id === guideBrand ? " selected" : ""));
        setText(p, label);
      },
    );

    syncRows(
      $("guideSteps"),
      m.steps.map((t, i) => [i, t]),
      (x) => x[0],
      () => el("li"),
      (li, x) => setText(li, x[1]),
    );

    setHidden($("guideCarrier"), !m.carrier);
    setText($("btnFallback"), guideFallback ? "返回网络设置指引" : "进不去路由器 / 合租网？");
  }

  async function recheck() {
    const b = $("btnRecheck");
    b.disabled = true;
    b.textContent = "正在刷新检测…";
    try {
      await post("/api/refresh");
      toast("已触发网络与主机复检");
    } catch (e) {
      toast(e.message);
    }
    setTimeout(async () => {
      try {
        render(await readState());
      } catch (e) {
        // The event stream brings the state as well.
      }
      b.disabled = false;
      b.textContent = "我改好了，立即复检";
    }, RECHECK_MS);
  }

  // ---------------------------------------------------------------- card

  function maskIPv4(ip) {
    const parts = str(ip).split(".");
    if (parts.length !== 4) return "无";
    const a = Number(parts[0]);
    const b = Number(parts[1]);
    const priv = a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
    return priv ? parts.slice(0, 3).join(".") + ".*" : parts.slice(0, 2).join(".") + ".*.*";
  }

  function clockText(s) {
    if (s.clockDriftSec === undefined || s.clockDriftSec === null) return "未校准";
    const d = num(s.clockDriftSec);
    return (d >= 0 ? "+" : "") + d + "s";
  }

  function signalingLabel(s) {
    const sig = s.health && typeof s.health === "object" ? str(s.health.sigState) : "";
    const byState = { ready: "就绪", reconnecting: "重连中", rateLimited: "限流退避", unreachable: "不可达", disabled: "已关闭" };
    if (byState[sig]) return byState[sig];
    const t = str(s.signalingStatus);
    if (t.indexOf("不可达") >= 0) return "不可达";
    if (t.indexOf("限流") >= 0) return "限流退避";
    if (t.indexOf("重连") >= 0) return "重连中";
    if (t.indexOf("关闭") >= 0 || t.indexOf("未配置") >= 0) return "已关闭";
    return t ? "就绪" : "未知";
  }

  function cardData(s) {
    const code = str(s.triageCode) || "#RELAY_OK";
    const headline = str(s.healthHeadline) || "状态正常";
    const hosts = list(s.discoveredHosts);
    const v6 = list(s.globalIPv6s);
    const ext = str(s.externalIPv4);
    const router = routerLabel(s.routerBrand) + (str(s.routerDescription) ? " · " + s.routerDescription : "");
    return {
      code: code,
      headline: headline,
      station: deviceLabel(s.platform) + " v" + (str(s.appVersion) || "3.1") + " · 在线 " + clock(s.serviceUptimeSec),
      consoles: hosts.length ? hosts.length + " 台 (" + ((hosts[0] && str(hosts[0].name)) || "PS5") + ")" : "0 台（未发现）",
      ipv6: v6.length ? v6.length + " 个 (" + str(v6[0]).split(":")[0] + ":*)" : "0 个（未检测到）",
      ipv4: ext ? maskIPv4(ext) + (s.natSymmetric ? " (对称 NAT)" : "") : "未检测到",
      doubleNAT: s.isDoubleNAT ? "是" : "否",
      upnp: s.upnpIPv4Mapped ? "已通" : "未通",
      router: router,
      firewall: s.goos === "windows" ? (s.firewallAllowed ? "已放行" : "未放行") : "无需",
      proxy: s.tunProxyActive ? "运行中" : "关闭",
      signaling: signalingLabel(s) + " · 时钟差 " + clockText(s),
      knocks:
        "收敲门 " + num(s.knocksReceived) + "（时钟丢 " + num(s.knocksDroppedClock) + "）· 打洞 " + num(s.punchesSent),
      compact: str(s.compactDiagnosticText) || "[Tessaro诊断] " + code + " " + headline,
    };
  }

  function openDiagCard() {
    show("diagDialog");
    renderDiagCard();
  }

  function renderDiagCard() {
    const c = cardData(currentState || {});
    setText($("diagHeadline"), c.headline);
    setText($("diagCode"), c.code);
    const grid = $("diagGrid");
    const rows = [
      ["基站", c.station],
      ["家里主机", c.consoles],
      ["公网 IPv6", c.ipv6],
      ["外网 IPv4", c.ipv4],
      ["双层 NAT / UPnP", c.doubleNAT + " / " + c.upnp],
      ["路由器", c.router],
      ["防火墙 / 代理", c.firewall + " / " + c.proxy],
      ["打洞与时钟", c.knocks],
    ];
    if (grid.children.length !== rows.length * 2) {
      grid.replaceChildren();
      for (let i = 0; i < rows.length; i++) grid.append(el("dt"), el("dd"));
    }
    rows.forEach(([k, v], i) => {
      setText(grid.children[2 * i], k);
      setText(grid.children[2 * i + 1], v);
    });
    setText($("diagEmail"), supportEmail);
  }

  function cardText() {
    const c = cardData(currentState || {});
    const note = $("diagNote").value.trim();
    const text = note ? c.compact + "\n备注:" + note : c.compact;
    return Array.from(text).slice(0, CARD_TEXT_LIMIT).join("");
  }

  // Lines of `text` that fit `width` at the context's font.
  function wrapText(ctx, text, width) {
    const lines = [];
    let line = "";
    for (const ch of Array.from(String(text))) {
      if (ch === "\n") {
        lines.push(line);
        line = "";
        continue;
      }
      if (line && ctx.measureText(line + ch).width > width) {
        lines.push(line);
        line = ch;
      } else {
        line += ch;
      }
    }
    if (line || lines.length === 0) lines.push(line);
    return lines;
  }

  function roundRect(ctx, x, y, w, h, r) {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }

  const CARD_W = 400;
  const CARD_H = 420;
  const CARD_SCALE = 2;
  const FONT = '"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif';

  function drawCard(canvas) {
    const c = cardData(currentState || {});
    const note = $("diagNote").value.trim();
    const ctx = canvas.getContext("2d");
    canvas.width = CARD_W * CARD_SCALE;
    canvas.height = CARD_H * CARD_SCALE;
    ctx.scale(CARD_SCALE, CARD_SCALE);
    ctx.fillStyle = "#060b16";
    ctx.fillRect(0, 0, CARD_W, CARD_H);

    const inset = 14;
    const grad = ctx.createLinearGradient(0, inset, 0, CARD_H - inset);
    grad.addColorStop(0, "#0c1b36");
    grad.addColorStop(1, "#091020");
    roundRect(ctx, inset, inset, CARD_W - 2 * inset, CARD_H - 2 * inset, 18);
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.strokeStyle = "rgba(90, 171, 255, 0.36)";
    ctx.lineWidth = 1.5;
    ctx.stroke();

    ctx.fillStyle = "#ffffff";
    ctx.font = "bold 16px " + FONT;
    ctx.fillText("Tessaro 网络诊断求助卡", 28, 44);
    ctx.fillStyle = "#5aabff";
    ctx.font = "bold 11px ui-monospace, Menlo, Consolas, monospace";
    ctx.fillText(c.code + " · 已自动隐私脱敏（无二维码/密钥）", 28, 63);
    ctx.fillStyle = "rgba(255, 255, 255, 0.1)";
    ctx.fillRect(28, 75, CARD_W - 56, 1);

    const textWidth = CARD_W - 2 * inset - 28;
    ctx.fillStyle = "#ffd08a";
    ctx.font = "bold 13px " + FONT;
    const headLines = wrapText(ctx, c.headline, textWidth).slice(0, 2);
    let y = 96;
    headLines.forEach((line, i) => ctx.fillText(line, 28, 96 + i * 18));
    y = 96 + (headLines.length - 1) * 18 + 6;

    const rows = [
      ["基站环境", c.station],
      ["家里主机", c.consoles],
      ["公网 IPv6", c.ipv6],
      ["外网 IPv4", c.ipv4],
      ["双层 NAT / UPnP", c.doubleNAT + " / " + c.upnp],
      ["路由器识别", c.router],
      ["防火墙 / 代理", c.firewall + " / " + c.proxy],
      ["信令与时钟", c.signaling],
      ["打洞计数", c.knocks],
    ];
    if (note) rows.push(["用户补充", note]);
    const valueX = 126;
    const valueWidth = CARD_W - inset - 14 - valueX;
    for (const [label, value] of rows) {
      y += 22;
      ctx.fillStyle = "rgba(255, 255, 255, 0.55)";
      ctx.font = "11.5px " + FONT;
      ctx.fillText(label, 28, y);
      ctx.fillStyle = "#ffffff";
      ctx.font = "11.5px " + FONT;
      ctx.fillText(wrapText(ctx, value || "-", valueWidth)[0] || "-", valueX, y);
    }

    ctx.fillStyle = "rgba(255, 255, 255, 0.45)";
    ctx.font = "11px " + FONT;
    ctx.fillText("导出时间：" + new Date().toLocaleString("zh-CN", { hour12: false }), 28, CARD_H - 28);
  }

  function saveCardImage() {
    const canvas = document.createElement("canvas");
    if (!canvas.getContext || !canvas.getContext("2d") || !canvas.toBlob) {
      toast("当前浏览器不支持生成诊断图，请改用复制文字");
      return;
    }
    drawCard(canvas);
    canvas.toBlob((blob) => {
      if (!blob) {
        toast("当前浏览器不支持生成诊断图，请改用复制文字");
        return;
      }
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = "Tessaro-诊断卡-" + Date.now() + ".png";
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      toast("已保存诊断图，直接发私信或微信即可");
    }, "image/png");
  }

  function writeMail() {
    const c = cardData(currentState || {});
    const note = $("diagNote").value.trim();
    const subject = "Tessaro 诊断反馈 [" + c.code + "]";
    const body =
      "遇到的问题或补充说明：\n" +
      (note || "（请补充具体现象或路由器型号）") +
      "\n\n" +
      c.compact +
      "\n\n（如需附带详细日志，可同时点「下载 .txt」作为邮件附件）";
    location.href =
      "mailto:" + encodeURIComponent(supportEmail) + "?subject=" + encodeURIComponent(subject) + "&body=" + encodeURIComponent(body);
  }

  // ---------------------------------------------------------------- wiring

  function wire() {
    $("btnPower").addEventListener("click", togglePower);
    $("btnRescan").addEventListener("click", refresh);
    $("btnRefresh").addEventListener("click", refresh);
    $("btnCopyLink").addEventListener("click", () => {
      const link = str((currentState || {}).pairingURL);
      copyText(link, "已复制配对链接，发到手机打开即可", "复制以下配对链接到手机打开：");
    });
    $("qrButton").addEventListener("click", () => {
      if (qrLoaded) show("qrDialog");
    });
    $("btnQRClose").addEventListener("click", () => hide("qrDialog"));
    $("autoSwitch").addEventListener("change", setAutostart);

    $("btnTopDiag").addEventListener("click", openDiagCard);
    $("btnTopDrawer").addEventListener("click", () => openDrawer("diag"));
    $("btnDrawerClose").addEventListener("click", closeDrawer);
    $("drawerBackdrop").addEventListener("click", closeDrawer);
    $("tabDiag").addEventListener("click", () => selectTab("diag"));
    $("tabSettings").addEventListener("click", () => selectTab("settings"));
    $("btnDrawerDiag").addEventListener("click", () => {
      closeDrawer();
      openDiagCard();
    });
    $("btnExport").addEventListener("click", exportLogs);

    $("nameInput").addEventListener("input", () => {
      formDirty = true;
    });
    $("btnSaveName").addEventListener("click", saveName);
    for (const id of ["presetMoonlight", "presetXbox", "presetLANWeb", "tcpPorts", "udpPorts", "sessionLimit"]) {
      $(id).addEventListener("input", () => {
        servicesDirty = true;
      });
      $(id).addEventListener("change", () => {
        servicesDirty = true;
      });
    }
    $("btnSaveServices").addEventListener("click", saveServices);
    $("btnSaveWOL").addEventListener("click", saveWOL);

    $("btnReset").addEventListener("click", () => show("confirmDialog"));
    $("btnConfirmCancel").addEventListener("click", () => hide("confirmDialog"));
    $("btnConfirmOK").addEventListener("click", async () => {
      hide("confirmDialog");
      try {
        await post("/api/regenerate-secret");
        toast("已重置配对密钥，请重新扫码配对");
      } catch (e) {
        toast(e.message);
      }
    });

    $("btnResetToken").addEventListener("click", async () => {
      try {
        const data = await post("/api/regenerate-console-token");
        // This page goes on with the new token (the answer set its cookie);
        // bookmarks and other browsers need the new address.
        const next = new URL(data.url, location.href);
        token = next.searchParams.get("token") || "";
        if (token) history.replaceState(null, "", "/?token=" + encodeURIComponent(token));
        toast("已更换控制台访问口令：其他浏览器与书签需使用新地址");
      } catch (e) {
        toast(e.message);
      }
    });

    $("btnGuideClose").addEventListener("click", () => hide("guideDialog"));
    $("btnRecheck").addEventListener("click", recheck);
    $("btnFallback").addEventListener("click", () => {
      guideFallback = !guideFallback;
      renderGuide();
    });
    $("btnCopyRouter").addEventListener("click", () => {
      copyText(str((currentState || {}).routerAdminURL), "已复制路由器后台地址", "路由器后台地址：");
    });
    $("btnCopyScript").addEventListener("click", () => {
      copyText($("carrierScript").textContent, "已复制客服话术", "复制客服话术：");
    });

    $("btnDiagClose").addEventListener("click", () => hide("diagDialog"));
    $("btnDiagPNG").addEventListener("click", saveCardImage);
    $("btnDiagCopy").addEventListener("click", () => {
      copyText(cardText(), "已复制精简诊断单，可直接粘贴发送", "复制以下诊断单：");
    });
    $("btnDiagMail").addEventListener("click", writeMail);
    $("btnDiagCopyEmail").addEventListener("click", () => {
      copyText(supportEmail, "已复制反馈邮箱 " + supportEmail, "反馈邮箱：");
    });
    $("btnDiagTxt").addEventListener("click", exportLogs);

    // A click on a dialog's backdrop (not inside the dialog) closes it.
    for (const id of ["qrDialog", "confirmDialog", "guideDialog", "diagDialog"]) {
      $(id).addEventListener("click", (ev) => {
        if (ev.target === $(id)) hide(id);
      });
    }
    document.addEventListener("keydown", onKey);

    const privacy = $("privacyLink");
    const safePrivacy = safeHTTPURL(privacyURL);
    if (safePrivacy) privacy.href = safePrivacy;
    else privacy.hidden = true;
    setText($("contactEmail"), supportEmail);
  }

  wire();
  readState()
    .then(receivedState)
    .catch(() => {})
    .then(startEvents);

  // Hooks for the page's own browser tests; they change nothing.
  window.__tessaro = {
    state: () => currentState,
    render: render,
    openGuide: openGuide,
    cardData: cardData,
    cardText: cardText,
    drawCard: drawCard,
    dirty: () => ({ form: formDirty, services: servicesDirty }),
    leader: () => leader,
    stale: () => stale,
  };
})();
