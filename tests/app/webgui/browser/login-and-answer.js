// Logs in on the web GUI's login page in headless Chromium, waits for the
// question of a run and answers it; screenshots of both pages go to the
// folder given. Usage: node login-and-answer.js URL USER PASSWORD SHOTS_DIR
"use strict";
const path = require("path");
const puppeteer = require("puppeteer-core");

async function main() {
  const [url, user, password, shots] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
    timeout: 60000,
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await page.setViewport({ width: 800, height: 600 });
    await page.goto(url, { waitUntil: "load" });
    await page.type("#user", user);
    await page.type("#password", "wrong");
    await page.click("#signin");
    await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
    const refused = await page.$eval("#login-error", (e) => e.textContent);
    await page.screenshot({ path: path.join(shots, "login-refused.png") });
    await page.$eval("#password", (e) => { e.value = ""; });
    await page.type("#password", password);
    await page.click("#signin");
    await page.waitForSelector("#home", { visible: true });
    const cookieVisible = await page.evaluate(() => document.cookie.includes("QVSession"));
    await page.waitForSelector("#question", { visible: true });
    const question = await page.$eval("#question-text", (e) => e.textContent);
    await page.screenshot({ path: path.join(shots, "question.png") });
    await page.click("#answer-yes");
    await page.waitForSelector("#question", { hidden: true });
    console.log(JSON.stringify({ refused, question, cookieVisible }));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
