// The console page in Chromium, driven by playwright-core against a relay in
// a lab LAN (console_page.sh builds it). Each check prints "ok" or "FAIL";
// the run ends with "N passed, N failed" and a non-zero status on failure.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const BASE = process.env.CONSOLE_URL;
const TOKEN = process.env.CONSOLE_TOKEN;
const CONSOLE_NAME = process.env.CONSOLE_NAME;
const ARTIFACTS = process.env.ARTIFACT_DIR;
const EVENT_WAIT_MS = 15000;
const SCAN_WAIT_MS = 45000;

let passed = 0;
let failed = 0;

function assert(cond, what) {
  if (!cond) throw new Error(what);
}

function eq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
    return true;
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    return false;
  }
}

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert(b.subarray(1, 4).toString() === "PNG", "not a PNG file");
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

const args = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true, args });
const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
const page = await context.newPage();

const dialogs = [];
page.on("dialog", async (d) => {
  dialogs.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
  await d.dismiss();
});
const requests = [];
page.on("request", (r) => requests.push(r));
const pageErrors = [];
page.on("pageerror", (e) => pageErrors.push(String(e)));

const state = () => page.evaluate(() => window.__tessaro.state());
const text = (sel) => page.locator(sel).textContent();
const toastIs = (msg) =>
  page.waitForFunction((m) => {
    const t = document.getElementById("toast");
    return !t.hidden && t.textContent === m;
  }, msg, { timeout: EVENT_WAIT_MS });
// Waits until the page has rendered a state at least `seconds` newer.
async function eventsPass(seconds) {
  const start = (await state()).serviceUptimeSec;
  await page.waitForFunction(
    ([s, n]) => window.__tessaro.state().serviceUptimeSec >= s + n,
    [start, seconds],
    { timeout: EVENT_WAIT_MS },
  );
}
async function closeAll() {
  for (let i = 0; i < 6; i++) await page.keyboard.press("Escape");
}
async function openSettings() {
  await page.click("#btnTopDrawer");
  await page.click("#tabSettings");
}
const qrVersions = () =>
  new Set(
    requests
      .map((r) => new URL(r.url()))
      .filter((u) => u.pathname === "/api/qr.svg")
      .map((u) => u.searchParams.get("v")),
  );

await check("without the token the page says how to get in, in Chinese and English, and the pasted token opens it", async () => {
  const visitor = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const p = await visitor.newPage();
  const resp = await p.goto(BASE);
  eq(resp.status(), 401, "status without the token");
  const text = await p.textContent("body");
  assert(text.includes("需要访问口令") && text.includes("Access token needed"), `page text: ${text}`);
  assert(/tessaro pairing --config-dir \S+/.test(text), `no pairing command with the directory: ${text}`);
  assert(text.includes("sudo -u tessaro tessaro pairing"), `no command for the service's user: ${text}`);
  // Real glyphs: two different Chinese characters do not draw alike.
  const drawn = await p.evaluate(() => {
    const family = getComputedStyle(document.body).fontFamily;
    return ["需", "令", "\u{10FFFD}"].map((ch) => {
      const c = document.createElement("canvas");
      c.width = c.height = 48;
      const x = c.getContext("2d");
      x.font = "32px " + family;
      x.fillText(ch, 4, 38);
      let h = 0;
      for (const v of x.getImageData(0, 0, 48, 48).data) h = (h * 31 + v) >>> 0;
      return h;
    });
  });
  assert(drawn[0] !== drawn[1] && drawn[0] !== drawn[2] && drawn[1] !== drawn[2], "missing glyphs on the page");
  await p.screenshot({ path: path.join(ARTIFACTS, "unauthorized-1280.png"), fullPage: true });
  await p.fill("#token", TOKEN);
  await Promise.all([p.waitForNavigation(), p.click("button[type=submit]")]);
  await p.waitForFunction(() => window.__tessaro && window.__tessaro.state() !== null, null, {
    timeout: EVENT_WAIT_MS,
  });
  eq(await p.title(), "家庭直连 · Tessaro", "title after the pasted token");
  const cookie = (await visitor.cookies()).find((c) => c.name === "tessaro_token");
  eq(cookie && cookie.value, TOKEN, "cookie after the pasted token");
  await visitor.close();
});

const loaded = await check("page loads with the token and later requests pass by cookie", async () => {
  const resp = await page.goto(`${BASE}?token=${TOKEN}`);
  eq(resp.status(), 200, "page status");
  eq(await page.title(), "家庭直连 · Tessaro", "title");
  await page.waitForFunction(() => window.__tessaro && window.__tessaro.state() !== null, null, {
    timeout: EVENT_WAIT_MS,
  });
  const cookie = (await context.cookies()).find((c) => c.name === "tessaro_token");
  assert(cookie, "no tessaro_token cookie");
  eq(cookie.value, TOKEN, "cookie value");
  eq(cookie.httpOnly, true, "cookie is HTTP-only");
  eq(cookie.sameSite, "Strict", "cookie same-site");
  const status = await page.evaluate(async () => (await fetch("/api/state", { cache: "no-store" })).status);
  eq(status, 200, "state by cookie alone");
  const stranger = await browser.newContext();
  eq((await stranger.request.get(`${BASE}api/state`)).status(), 401, "state without cookie or token");
  await stranger.close();
  const asset = await page.evaluate(async () => (await fetch("/assets/app.js", { cache: "no-store" })).status);
  eq(asset, 200, "asset by cookie");
});
// Every later check works on the loaded page; without it they would only
// repeat this failure, each after its own time-out.
if (!loaded) {
  console.log("the page never loaded: no further checks");
  await browser.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(1);
}

// DNS rebinding: a name the attacker controls, pointed at the console's
// address, makes the attacker's page same-origin with the console. Chromium's
// resolver rules play the attacker's DNS; a name the user gave the console
// (--ui-hosts console.home) still works.
await check("a rebound foreign name is refused on every route, the console's own names pass", async () => {
  const consoleAddr = new URL(BASE).hostname;
  const rebound = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: [...args, `--host-resolver-rules=MAP evil.example ${consoleAddr}, MAP console.home ${consoleAddr}`],
  });
  try {
    const ctx = await rebound.newContext();
    const p = await ctx.newPage();
    const port = new URL(BASE).port;
    const evil = `http://evil.example:${port}`;
    const r = await p.goto(`${evil}/?token=${TOKEN}`);
    eq(r.status(), 403, "page on a foreign name");
    eq((await p.textContent("body")).trim(), "forbidden: unknown host", "refusal text");
    // Scripts of the attacker's page, same-origin with the rebound name.
    const got = await p.evaluate(async (t) => {
      const out = {};
      for (const [name, url, init] of [
        ["state", `/api/state?token=${t}`, {}],
        ["events", `/api/events?token=${t}`, {}],
        ["qr", `/api/qr.svg?token=${t}`, {}],
        ["toggle", `/api/toggle?token=${t}`, { method: "POST", body: JSON.stringify({ enabled: false }) }],
      ]) {
        const res = await fetch(url, init);
        out[name] = [res.status, await res.text()];
      }
      return out;
    }, TOKEN);
    for (const name of ["state", "events", "qr", "toggle"]) {
      eq(got[name], [403, "forbidden: unknown host\n"], `${name} from the rebound page`);
    }
    const own = await p.goto(`http://console.home:${port}/?token=${TOKEN}`);
    eq(own.status(), 200, "page on a name given with --ui-hosts");
    await p.waitForFunction(() => window.__tessaro && window.__tessaro.state() !== null, null, {
      timeout: EVENT_WAIT_MS,
    });
    await eventsPass(1);
    eq((await state()).isRunning, true, "the rebound toggle changed nothing");
  } finally {
    await rebound.close();
  }
});

await check("status card follows the relay off and on", async () => {
  await page.waitForFunction(() => window.__tessaro.state().isRunning === true, null, { timeout: EVENT_WAIT_MS });
  eq(await text("#btnPower"), "暂停直连", "power label while running");
  await page.click("#btnPower");
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "家庭直连已暂停");
  eq(await page.evaluate(() => document.body.className), "state-off", "body class");
  eq(await text("#statusSub"), "开启后，出门用手机流量也能连回家玩 PS5", "paused subtitle");
  eq(await text("#btnPower"), "开启直连", "power label while stopped");
  assert(await page.locator("#hostCard.dimmed").count(), "console card not dimmed");
  assert(await page.locator("#pairCard.dimmed").count(), "pairing card not dimmed");
  assert(await page.locator("#btnRefresh").isDisabled(), "refresh button enabled while stopped");
  await page.click("#btnPower");
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent !== "家庭直连已暂停");
  eq(await text("#btnPower"), "暂停直连", "power label after restart");
  assert(!(await page.locator("#btnRefresh").isDisabled()), "refresh button disabled while running");
  assert((await page.locator("#hostCard.dimmed").count()) === 0, "console card still dimmed");
});

await check("the console simulator is found and its markup name shows literally", async () => {
  await page.click("#btnRefresh");
  await page.waitForFunction(() => document.querySelectorAll("#hostList li").length > 0, null, {
    timeout: SCAN_WAIT_MS,
  });
  eq(await page.locator("#hostList .host-name").first().textContent(), CONSOLE_NAME, "console name");
  eq(await page.locator("#hostList img").count(), 0, "markup became an element");
  eq(await page.locator("#hostList .pill").first().textContent(), "待机", "standby pill");
  assert(!dialogs.some((d) => d.type === "alert"), "a script from the name ran");
});

await check("name field is not overwritten while typing", async () => {
  await openSettings();
  await page.fill("#nameInput", "");
  await page.type("#nameInput", "正在输入的名字");
  await eventsPass(2);
  eq(await page.inputValue("#nameInput"), "正在输入的名字", "typed text after state events");
  await page.click("#btnSaveName");
  await toastIs("名称已保存");
  eq((await state()).relayName, "正在输入的名字", "saved name");
  // Saved: a name changed elsewhere fills the field again.
  await page.evaluate(async (t) => {
    const s = window.__tessaro.state();
    await fetch("/api/config", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Relay-Token": t },
      body: JSON.stringify({ name: "外部改名", port: s.boundPort, customHost: s.customHost, signalURL: s.signalURL }),
    });
  }, TOKEN);
  await page.waitForFunction(() => document.getElementById("nameInput").value === "外部改名", null, {
    timeout: EVENT_WAIT_MS,
  });
  await closeAll();
});

await check("service form rejects 70000 and saves 22, 8080;22 as [22, 8080]", async () => {
  await openSettings();
  const posts = () => requests.filter((r) => r.method() === "POST" && r.url().includes("/api/services"));
  const before = posts().length;
  await page.fill("#tcpPorts", "70000");
  await page.click("#btnSaveServices");
  await toastIs("无效端口号：70000（须为 1-65535）");
  eq(posts().length, before, "a request was sent for a bad port");
  await page.fill("#tcpPorts", "22, 8080;22");
  await page.click("#btnSaveServices");
  await toastIs("已保存通用直连场景与并发配置");
  const sent = posts().at(-1).postDataJSON();
  eq(sent.extraTCPPorts, [22, 8080], "posted TCP ports");
  eq(sent.servicePresets[0], "ps5", "ps5 first");
  eq((await state()).extraTCPPorts, [22, 8080], "stored TCP ports");
  await eventsPass(1);
  eq(await page.inputValue("#tcpPorts"), "22, 8080", "field refilled from the state");
  await closeAll();
});

await check("Wake-on-LAN device is added, woken and deleted", async () => {
  await openSettings();
  await page.fill("#wolName", "书房 NAS");
  await page.fill("#wolMAC", "AA:BB:CC:DD:EE:01");
  await page.fill("#wolIP", "192.168.77.60");
  await page.click("#btnSaveWOL");
  await toastIs("已保存唤醒设备");
  await page.waitForFunction(() => document.querySelectorAll("#wolList li").length === 1);
  eq(await page.inputValue("#wolMAC"), "", "MAC field cleared");
  assert(await page.locator("#wolEmpty").isHidden(), "empty line still shown");
  await page.locator("#wolList li button", { hasText: "唤醒" }).click();
  await toastIs("已发送远程开机信号：书房 NAS");
  await page.locator("#wolList li button", { hasText: "删除" }).click();
  await toastIs("已删除 WOL 设备");
  await page.waitForFunction(() => document.querySelectorAll("#wolList li").length === 0);
  assert(await page.locator("#wolEmpty").isVisible(), "empty line not shown");
  await closeAll();
});

await check("QR image reloads once after a secret reset and not otherwise", async () => {
  // Earlier checks changed the name and restarted the relay, each a new
  // pairing link; from here on only the reset changes it.
  const loaded = qrVersions().size;
  assert(loaded >= 1, "QR never loaded");
  await eventsPass(2);
  eq(qrVersions().size, loaded, "QR reloaded without a change");
  const link = (await state()).pairingURL;
  await openSettings();
  await page.click("#btnReset");
  assert(await page.locator("#confirmDialog").isVisible(), "no confirmation");
  await page.click("#btnConfirmOK");
  await toastIs("已重置配对密钥，请重新扫码配对");
  await page.waitForFunction(() => document.getElementById("qrImg").complete);
  eq(qrVersions().size, loaded + 1, "QR after reset");
  assert((await state()).pairingURL !== link, "pairing link unchanged");
  await eventsPass(2);
  eq(qrVersions().size, loaded + 1, "QR reloaded again without a change");
  await closeAll();
});

await check("guide shows the scenario's steps and brand, and the fallback toggles", async () => {
  const s = await state();
  const guideButton = page.locator("#bannerActions button", { hasText: /指引|排查/ });
  assert(await guideButton.count(), `no guide button for scenario ${s.triageScenario} (${s.healthTier})`);
  await guideButton.first().click();
  assert(await page.locator("#guideDialog").isVisible(), "guide not open");
  const titles = {
    doubleNATNoIPv6: "2 分钟开启路由器 IPv6，打通出门 5G 直连",
    cgnatSymmetricNoIPv6: "开启路由器 IPv6，绕开运营商共享内网限制",
    crossSubnetNoPS5: "还没找到家里的 PS5（跨网段或未开开关）",
  };
  const want = titles[s.triageScenario];
  assert(want, `unexpected scenario ${s.triageScenario}`);
  eq(await text("#guideTitle"), want, "guide title");
  assert(await page.locator("#guideBrands").isVisible(), "brand picker hidden");
  eq(await page.locator(".pill-btn.selected").textContent(), "光猫/其他", "preselected brand");
  if (s.triageScenario !== "crossSubnetNoPS5") {
    assert(await page.locator("#guideCarrier").isVisible(), "carrier box hidden");
    await page.locator(".pill-btn", { hasText: "小米/Redmi" }).click();
    eq(await page.locator(".pill-btn.selected").textContent(), "小米/Redmi", "selected brand");
    const step1 = await page.locator("#guideSteps li").first().textContent();
    if (s.triageScenario === "doubleNATNoIPv6") assert(step1.includes("有线中继（AP）"), `step 1: ${step1}`);
    else assert(step1.includes("Native"), `step 1: ${step1}`);
  }
  eq(await page.locator("#guideSteps li").count(), 3, "three steps");
  await page.click("#btnFallback");
  eq(await text("#guideTitle"), "进不去路由器 / 合租校园网？试试这些现成方案", "fallback title");
  assert(await page.locator("#guideBrands").isHidden(), "brand picker in fallback");
  assert(await page.locator("#guideCarrier").isHidden(), "carrier box in fallback");
  eq(await text("#btnFallback"), "返回网络设置指引", "fallback button label");
  await page.click("#btnFallback");
  eq(await text("#guideTitle"), want, "back to the scenario");
  await page.click("#btnRecheck");
  eq(await text("#btnRecheck"), "正在刷新检测…", "recheck label while running");
  assert(await page.locator("#btnRecheck").isDisabled(), "recheck not disabled");
  await page.waitForFunction(() => !document.getElementById("btnRecheck").disabled, null, { timeout: 5000 });
  eq(await text("#btnRecheck"), "我改好了，立即复检", "recheck label after");
  await closeAll();
});

await check("a selection in the guide and focus on a brand button survive 3 s of state events", async () => {
  const guideButton = page.locator("#bannerActions button", { hasText: /指引|排查/ });
  assert(await guideButton.count(), "no guide button");
  await guideButton.first().click();
  const before = await page.evaluate(() => {
    const step = document.querySelector("#guideSteps li");
    step.dataset.mark = "kept";
    const range = document.createRange();
    range.selectNodeContents(step);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    const pill = document.querySelector("#guideBrandPills .pill-btn:not(.selected)");
    pill.focus();
    return { text: sel.toString(), brand: pill.dataset.brand };
  });
  assert(before.text.length > 0, "nothing selected");
  await eventsPass(3);
  const after = await page.evaluate(() => ({
    text: window.getSelection().toString(),
    kept: document.querySelector("#guideSteps li").dataset.mark,
    focused: document.activeElement && document.activeElement.dataset.brand,
  }));
  eq(after.text, before.text, "selected text after state events");
  eq(after.kept, "kept", "the step row was rebuilt");
  eq(after.focused, before.brand, "focused brand button");
  await closeAll();
});

await check("diagnostic card downloads an 800 x 840 PNG and copies at most 280 characters", async () => {
  await page.click("#btnTopDiag");
  const s = await state();
  eq(await text("#diagCode"), s.triageCode || "#RELAY_OK", "card code");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btnDiagPNG")]);
  assert(/^Tessaro-诊断卡-\d+\.png$/.test(download.suggestedFilename()), download.suggestedFilename());
  // Checked in the download's own file: the artifact folder is shared by
  // runs of this test side by side.
  eq(pngSize(await download.path()), { width: 800, height: 840 }, "card size");
  await download.saveAs(path.join(ARTIFACTS, "diagnostic-card.png"));
  await toastIs("已保存诊断图，直接发私信或微信即可");

  await page.fill("#diagNote", "短备注");
  await page.click("#btnDiagCopy");
  let copied = await page.evaluate(() => window.__tessaro.cardText());
  assert(copied.startsWith("[Tessaro诊断] "), `short note text: ${copied}`);
  assert(copied.endsWith("\n备注:短备注"), `short note kept whole: ${copied}`);
  const note = "路".repeat(120);
  await page.fill("#diagNote", note);
  dialogs.length = 0;
  await page.click("#btnDiagCopy");
  copied = await page.evaluate(() => window.__tessaro.cardText());
  const compact = (await state()).compactDiagnosticText;
  eq(Array.from(copied).length, Math.min(280, Array.from(compact + "\n备注:" + note).length), "copied length");
  assert(Array.from(copied).length <= 280, "more than 280 characters");
  assert(copied.startsWith(compact.split("\n")[0]), `copied text is the card's start: ${copied}`);
  // Plain HTTP on the LAN has no clipboard API: the page offers the text in a prompt.
  const prompt = dialogs.find((d) => d.type === "prompt");
  if (prompt) {
    eq(prompt.message, "复制以下诊断单：", "prompt label");
    // The prompt and the later read may straddle a second of the uptime.
    const sansUptime = (t) => t.replace(/在线\d\d:\d\d:\d\d/, "在线—");
    eq(sansUptime(prompt.value), sansUptime(copied), "prompt text");
  }
  await closeAll();
});

await check("Escape closes the layers in order", async () => {
  await page.click("#btnTopDrawer");
  await page.click("#tabSettings");
  await page.click("#btnReset");
  await page.evaluate(() => document.getElementById("qrButton").click());
  const hasGuide = await page.evaluate(() => {
    const b = Array.from(document.querySelectorAll("#bannerActions button")).find((x) =>
      /指引|排查/.test(x.textContent),
    );
    if (b) b.click();
    return Boolean(b);
  });
  await page.evaluate(() => document.getElementById("btnTopDiag").click());
  const layers = ["diagDialog", ...(hasGuide ? ["guideDialog"] : []), "qrDialog", "confirmDialog", "drawer"];
  for (const id of layers) assert(await page.locator("#" + id).isVisible(), `${id} not open`);
  for (let i = 0; i < layers.length; i++) {
    await page.keyboard.press("Escape");
    for (let j = 0; j < layers.length; j++) {
      eq(await page.locator("#" + layers[j]).isVisible(), j > i, `after Escape ${i + 1}: ${layers[j]}`);
    }
  }
});

// The page's display rules on states the lab cannot produce. Each state is
// rendered and read back in one step, before the next stream event arrives.
await check("display rules on synthetic states", async () => {
  const r = await page.evaluate(() => {
    const t = window.__tessaro;
    const real = t.state();
    const base = Object.assign({}, real);
    const out = {};
    const read = () => ({
      body: document.body.className,
      title: document.getElementById("statusTitle").textContent,
      sub: document.getElementById("statusSub").textContent,
      banner: document.getElementById("banner").hidden ? "" : document.getElementById("bannerTitle").textContent,
      bannerText: document.getElementById("bannerText").textContent,
      strip: document.getElementById("playStrip").hidden ? "" : document.getElementById("playTime").textContent,
      autoCard: !document.getElementById("autoCard").hidden,
      limit: document.getElementById("sessionLimit").value,
      limitText: document.getElementById("sessionLimit").selectedOptions[0].textContent,
      client: document.getElementById("rowClient").textContent,
    });
    t.render(Object.assign({}, base, { activeClientName: "iPhone 15", activeSessionSec: 3725, lastError: "绑定失败" }));
    out.playingWithError = read();
    t.render(Object.assign({}, base, { goos: "windows", firewallAllowed: false, healthTier: "", healthHeadline: "", lastError: "",
                                       activeClientName: "", maxConcurrentSessions: 5 }));
    out.firewall = read();
    t.render(Object.assign({}, base, { activeClientName: "", lastError: "", healthTier: "great",
                                       healthHeadline: "", discoveredHosts: [], globalIPv6s: ["2001:db8::1"],
                                       upnpIPv4Mapped: true, lastDisconnectedClient: "iPad", lastDisconnectedSec: 90061 }));
    out.ready = read();
    out.readyTag = document.getElementById("channelTag").textContent;
    out.card = [
      t.cardData({}),
      t.cardData({ externalIPv4: "203.0.113.9", clockDriftSec: 0, signalingStatus: "未配置" }),
      t.cardData({ externalIPv4: "192.168.1.20", natSymmetric: true, clockDriftSec: -2 }),
      t.cardData({ externalIPv4: "abc", health: { sigState: "rateLimited" } }),
    ];
    const guides = {};
    for (const [scenario, code] of [["localHostBlocker", "#RELAY_HOST_TUN_PROXY"], ["localHostBlocker", "#RELAY_CLOCK_DRIFT"],
                                    ["localHostBlocker", "#RELAY_HOST_FIREWALL"], ["hasIPv6ButBlocked", "#X"],
                                    ["cgnatSymmetricNoIPv6", "#X"]]) {
      t.render(Object.assign({}, base, { triageScenario: scenario, triageCode: code, routerBrand: "huawei",
                                         routerAdminURL: "javascript:alert(1)" }));
      t.openGuide();
      guides[scenario + code] = {
        title: document.getElementById("guideTitle").textContent,
        brands: !document.getElementById("guideBrands").hidden,
        carrier: !document.getElementById("guideCarrier").hidden,
        selected: (document.querySelector(".pill-btn.selected") || {}).textContent,
        routerLink: document.getElementById("guideRouterOpen").hidden,
      };
      document.getElementById("guideDialog").hidden = true;
    }
    out.guides = guides;
    t.render(real);
    return out;
  });
  eq(r.playingWithError.body, "state-playing", "an active client wins the status card");
  eq(r.playingWithError.banner, "服务出现异常", "the error still shows in the banner");
  eq(r.playingWithError.bannerText, "绑定失败", "banner error text");
  eq(r.playingWithError.strip, "已游玩 1 小时 2 分", "play time");
  eq(r.playingWithError.client, "iPhone 15（已游玩 1 小时 2 分）", "current connection row");
  eq(r.firewall.body, "state-alert", "missing firewall rule on Windows");
  eq(r.firewall.title, "还差一步即可使用", "firewall title");
  eq(r.firewall.banner, "还差一步：需要放行系统网络权限", "firewall banner");
  eq(r.firewall.autoCard, true, "autostart card on Windows");
  eq([r.firewall.limit, r.firewall.limitText], ["5", "5 台同时连接"], "unlisted session limit");
  eq(r.ready.body, "state-ready", "ready mode");
  eq(r.ready.title, "已就绪，出门随时可连", "ready title");
  eq(r.ready.sub, "正在等待发现家里 PS5 · Linux 主机已就绪", "ready subtitle without consoles");
  eq(r.readyTag, "IPv6 + UPnP 双通道", "channel tag");
  eq(r.ready.client, "上次：iPad（1 天 01:01:01）", "last client with a clock of more than a day");
  eq([r.card[0].code, r.card[0].headline], ["#RELAY_OK", "状态正常"], "card defaults");
  eq(r.card[0].compact, "[Tessaro诊断] #RELAY_OK 状态正常", "card text default");
  eq(r.card[1].ipv4, "203.0.*.*", "public address masked");
  eq(r.card[1].signaling, "已关闭 · 时钟差 +0s", "signaling off, zero drift");
  eq(r.card[2].ipv4, "192.168.1.* (对称 NAT)", "private address masked");
  eq(r.card[2].signaling.endsWith("时钟差 -2s"), true, "negative drift");
  eq(r.card[3].ipv4, "无", "no IPv4 text");
  eq(r.card[3].signaling.startsWith("限流退避"), true, "signaling from the digest");
  const g = r.guides;
  eq(g["localHostBlocker#RELAY_HOST_TUN_PROXY"].title, "检测到电脑代理 / 加速器运行中", "proxy guide");
  eq(g["localHostBlocker#RELAY_CLOCK_DRIFT"].title, "电脑系统时间偏差较大", "clock guide");
  eq(g["localHostBlocker#RELAY_HOST_FIREWALL"].title, "检查本机权限与防休眠设置", "host guide");
  eq(g["localHostBlocker#RELAY_HOST_FIREWALL"].brands, false, "no brand picker for host problems");
  eq(g["hasIPv6ButBlocked#X"].title, "家里已有 IPv6，检查防火墙拦截", "IPv6 firewall guide");
  eq([g["hasIPv6ButBlocked#X"].brands, g["hasIPv6ButBlocked#X"].carrier], [true, false], "IPv6 firewall parts");
  eq(g["cgnatSymmetricNoIPv6#X"].title, "开启路由器 IPv6，绕开运营商共享内网限制", "CGNAT guide");
  eq(g["cgnatSymmetricNoIPv6#X"].selected, "华为/荣耀", "brand preselected from the state");
  eq(g["cgnatSymmetricNoIPv6#X"].routerLink, true, "a non-web router address is no link");
});

// Without a CJK font every Chinese character is the same missing-glyph box:
// different characters then draw the same pixels, and the same as a code
// point no font has.
await check("Chinese text renders with real glyphs, not missing-glyph boxes", async () => {
  const r = await page.evaluate(() => {
    const family = getComputedStyle(document.body).fontFamily;
    const draw = (ch) => {
      const c = document.createElement("canvas");
      c.width = 48;
      c.height = 48;
      const x = c.getContext("2d");
      x.font = "32px " + family;
      x.fillStyle = "#fff";
      x.fillText(ch, 4, 38);
      let h = 0;
      let ink = 0;
      for (const v of x.getImageData(0, 0, 48, 48).data) {
        h = (h * 31 + v) >>> 0;
        ink += v > 0 ? 1 : 0;
      }
      return { h, ink };
    };
    const chars = Array.from(document.getElementById("statusTitle").textContent.replace(/[^\u4e00-\u9fff]/g, ""));
    return { chars: chars.join(""), glyphs: chars.map(draw), missing: draw("\u{10FFFD}") };
  });
  assert(r.chars.length >= 3, `too few Chinese characters in the title: ${r.chars}`);
  const distinct = new Set(r.glyphs.map((g) => g.h));
  assert(distinct.size === new Set(Array.from(r.chars)).size, `characters of "${r.chars}" draw alike: missing glyphs`);
  for (const [i, g] of r.glyphs.entries()) {
    assert(g.ink > 0, `"${r.chars[i]}" draws nothing`);
    assert(g.h !== r.missing.h, `"${r.chars[i]}" draws the missing-glyph box`);
  }
});

// Layout at a phone's width: the toast fits its text, the status orb sits
// beside the title, the QR dialog's title is centred.
async function phoneLayout() {
  return page.evaluate(() => {
    const box = (n) => n.getBoundingClientRect();
    const textBox = (n) => {
      const r = document.createRange();
      r.selectNodeContents(n);
      return r.getBoundingClientRect();
    };
    const toast = document.getElementById("toast");
    const orb = box(document.getElementById("statusOrb"));
    const title = textBox(document.getElementById("statusTitle"));
    const qrTitle = document.getElementById("qrDialogTitle");
    const qr = box(qrTitle.closest(".dialog"));
    const qrText = textBox(qrTitle);
    return {
      toastSlack: toast.hidden ? 0 : box(toast).width - textBox(toast).width,
      orbBesideTitle: orb.right <= title.left && orb.bottom > title.top && orb.top < title.bottom,
      qrTitleOffCentre: qrTitle.offsetParent ? Math.abs(qrText.left + qrText.width / 2 - (qr.left + qr.width / 2)) : 0,
    };
  });
}

await check("screenshots of the main view, drawer, guide, card and QR at 1280 and 375 pixels", async () => {
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await page.click("#btnRefresh");
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    await page.screenshot({ path: path.join(ARTIFACTS, `main-${width}.png`), fullPage: true });
    const mainLayout = await phoneLayout();
    await page.click("#btnTopDrawer");
    await page.screenshot({ path: path.join(ARTIFACTS, `drawer-${width}.png`) });
    await page.click("#tabSettings");
    await page.screenshot({ path: path.join(ARTIFACTS, `drawer-settings-${width}.png`) });
    await closeAll();
    await page.evaluate(() => window.__tessaro.openGuide());
    await page.screenshot({ path: path.join(ARTIFACTS, `guide-${width}.png`) });
    await closeAll();
    await page.click("#btnTopDiag");
    await page.screenshot({ path: path.join(ARTIFACTS, `card-${width}.png`) });
    await closeAll();
    await page.evaluate(() => document.getElementById("qrButton").click());
    await page.screenshot({ path: path.join(ARTIFACTS, `qr-${width}.png`) });
    const qrLayout = await phoneLayout();
    await closeAll();
    assert(mainLayout.toastSlack <= 40, `${width} px: toast ${mainLayout.toastSlack} px wider than its text`);
    assert(mainLayout.orbBesideTitle, `${width} px: status orb not beside the title`);
    assert(qrLayout.qrTitleOffCentre <= 3, `${width} px: QR title ${qrLayout.qrTitleOffCentre} px off centre`);
  }
  const canvasFile = path.join(ARTIFACTS, "diagnostic-card-canvas.png");
  const dataURL = await page.evaluate(() => {
    const c = document.createElement("canvas");
    window.__tessaro.drawCard(c);
    return c.toDataURL("image/png");
  });
  fs.writeFileSync(canvasFile, Buffer.from(dataURL.split(",")[1], "base64"));
});

// The client namespace refuses its own packets to the console with a reset:
// to the page the console is gone, as when it is stopped or the Wi-Fi drops.
function blockConsole(on) {
  const u = new URL(BASE);
  if (on) {
    execFileSync("nft", ["-f", "-"], {
      input: `table inet tsr_block {
  chain out {
    type filter hook output priority 0;
    ip daddr ${u.hostname} tcp dport ${u.port} reject with tcp reset
  }
}
`,
    });
  } else {
    execFileSync("nft", ["delete", "table", "inet", "tsr_block"]);
  }
}

await check("an unreachable console is said in the page's words, the state marked old, and it recovers", async () => {
  await eventsPass(1);
  blockConsole(true);
  try {
    await page.waitForFunction(() => !document.getElementById("offline").hidden, null, { timeout: EVENT_WAIT_MS });
    eq(await page.locator("#offline strong").textContent(), "暂时连不上 Tessaro", "offline title");
    const t = await text("#offlineText");
    assert(/^正在自动重连。下面显示的是 \d\d:\d\d:\d\d 的状态，可能已经过时。$/.test(t), `offline text: ${t}`);
    assert((await page.evaluate(() => document.body.className)).includes("stale"), "state not marked old");
    await page.click("#btnRefresh");
    await toastIs("连不上 Tessaro，请确认运行它的设备已开机并连在网络上");
    assert(!(await text("#toast")).includes("Failed to fetch"), "the browser's words");
  } finally {
    blockConsole(false);
  }
  await page.waitForFunction(() => document.getElementById("offline").hidden, null, { timeout: 20000 });
  assert(!(await page.evaluate(() => document.body.className)).includes("stale"), "still marked old");
  await eventsPass(2);
});

await check("ten tabs share one event stream, all answer, and a closed leader is replaced", async () => {
  const ctx = await browser.newContext({ viewport: { width: 800, height: 600 } });
  try {
    const streams = [];
    ctx.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/events") streams.push(r);
    });
    const tabs = [];
    for (let i = 0; i < 10; i++) {
      const p = await ctx.newPage();
      await p.goto(`${BASE}?token=${TOKEN}`);
      tabs.push(p);
    }
    const uptime = (p) => p.evaluate(() => (window.__tessaro.state() || {}).serviceUptimeSec || 0);
    const advancing = async (list) => {
      const start = await Promise.all(list.map(uptime));
      await Promise.all(
        list.map((p, i) =>
          p.waitForFunction((s) => (window.__tessaro.state() || {}).serviceUptimeSec >= s + 2, start[i], {
            timeout: EVENT_WAIT_MS,
          }),
        ),
      );
    };
    await advancing(tabs);
    const leaderFlags = (list) => Promise.all(list.map((p) => p.evaluate(() => window.__tessaro.leader())));
    const leaders = async (list) => (await leaderFlags(list)).filter(Boolean).length;
    eq(await leaders(tabs), 1, "tabs holding the stream");
    assert(streams.length <= 2, `${streams.length} event streams opened for 10 tabs`);
    // Every tab still gets answers: the shared stream leaves connections free.
    const statuses = await Promise.all(
      tabs.map((p) => p.evaluate(async () => (await fetch("/api/state", { cache: "no-store" })).status)),
    );
    eq(statuses, Array(10).fill(200), "state from every tab");
    const leaderIndex = (await leaderFlags(tabs)).indexOf(true);
    await tabs[leaderIndex].close();
    const rest = tabs.filter((_, i) => i !== leaderIndex);
    await advancing(rest);
    eq(await leaders(rest), 1, "tabs holding the stream after the leader closed");
  } finally {
    await ctx.close();
  }
});

await check("no script errors on the page", async () => {
  eq(pageErrors, [], "page errors");
});

await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
