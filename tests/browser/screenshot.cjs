#!/usr/bin/env node
'use strict';
// Takes a full-page picture of a page in headless Chromium, with no network.
//
//   node screenshot.cjs PAGE.html OUT.png

const { Browser } = require('./lib/browser.cjs');

async function main([pageFile, out]) {
  if (!pageFile || !out) {
    process.stderr.write('usage: screenshot.cjs PAGE.html OUT.png\n');
    return 2;
  }
  const browser = await Browser.launch();
  try {
    const page = await browser.context.newPage();
    await page.goto(browser.serve(pageFile), { waitUntil: 'load' });
    await page.screenshot({ path: out, fullPage: true });
  } finally {
    await browser.close();
  }
  return 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (error) => {
  process.stderr.write(`screenshot: ${error.stack || error}\n`);
  process.exitCode = 1;
});
