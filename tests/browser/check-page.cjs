#!/usr/bin/env node
'use strict';
// Loads diagnostics pages in headless Chromium and checks them from the live DOM against the
// records they were made from.
//
//   node check-page.cjs [--screenshot PNG] [--no-bytes] RECORDS.jsonl PAGE.html [RECORDS PAGE ...]
//
// For every pair:
//   - bytes: the file equals the page that the records must give (lib/model.cjs), unless
//     --no-bytes;
//   - no script ran: no marker call, no dialog, no error thrown by a script, document.title and
//     window.kivPwned untouched, no request at all while the page loads (a hostile record would
//     load an image or a style sheet), also after every value cell is hovered, every http(s) link
//     clicked and every form submitted (a "javascript:" action would run then);
//   - structure: only the page's own elements and attributes; one table per non-empty section in
//     order, with its title; one row per stored key in byte order of the escaped name; the name
//     cell shows the raw name; the value cell holds exactly the text, line breaks, links and
//     forms that the record's format asks for;
//   - colours, computed: Warning values orange, Error values bold red, the rest black and not
//     bold, name cells black; row backgrounds #e5eeff and #ffffff alternating from the first
//     row of every section;
//   - addresses, from the DOM: every a[href] and form[action] resolves to http, https, ftp,
//     mailto, tel, sip or sips (a relative address resolves to the page's http);
//   - a clicked link opens the window "blank" at its address; a submitted form posts cmd,
//     task and cred to its action.
// --screenshot PNG keeps a full-page picture of the first page. Exit status 1 when any check
// fails.

const fs = require('fs');
const path = require('path');
const model = require('./lib/model.cjs');
const { Browser } = require('./lib/browser.cjs');

const MARKER_HOST = 'marker.kiv.invalid';
const WAIT_MS = 15000;
const OTHER_FORM_MS = 1000;

const ORANGE = 'rgb(255, 165, 0)';
const RED = 'rgb(255, 0, 0)';
const BLACK = 'rgb(0, 0, 0)';
const EVEN_ROW = 'rgb(229, 238, 255)';
const ODD_ROW = 'rgb(255, 255, 255)';

// The HTML parser turns CR LF and lone CR into LF, drops NUL from text and makes it U+FFFD in
// attribute values: what the DOM shows of a raw text.
const domText = (s) => s.replace(/\r\n?/g, '\n').replace(/\0/g, '');
const domAttr = (s) => s.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD');
const show = (s) => JSON.stringify(s.length > 80 ? `${s.slice(0, 80)}...` : s);

// Runs in the page: everything the checks need, read from the live DOM.
function readDom() {
  const allowed = {
    HTML: [], HEAD: [], META: ['content', 'http-equiv'], STYLE: [], TITLE: [], BODY: [],
    TABLE: ['style'], TBODY: [], TR: ['class', 'style'], TD: ['style'], BR: [],
    A: ['href', 'target'], FORM: ['action', 'method'], INPUT: ['type', 'name', 'value'],
  };
  const strangers = [];
  for (const el of document.querySelectorAll('*')) {
    const names = allowed[el.tagName];
    if (!names) {
      strangers.push(`element <${el.tagName.toLowerCase()}>`);
      continue;
    }
    for (const attr of el.attributes) {
      if (!names.includes(attr.name)) {
        strangers.push(`attribute ${attr.name}="${attr.value}" on <${el.tagName.toLowerCase()}>`);
      }
    }
  }
  const tokensOf = (cell) => {
    const tokens = [];
    for (const node of cell.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        const last = tokens[tokens.length - 1];
        if (last && last.text !== undefined) last.text += node.data;
        else if (node.data !== '') tokens.push({ text: node.data });
      } else if (node.tagName === 'BR') {
        tokens.push({ br: true });
      } else if (node.tagName === 'A') {
        tokens.push({
          link: node.getAttribute('href'), target: node.getAttribute('target'),
          text: node.textContent, elements: node.children.length,
        });
      } else if (node.tagName === 'FORM') {
        tokens.push({
          form: node.getAttribute('action'), method: node.getAttribute('method'),
          elements: node.children.length,
          inputs: [...node.querySelectorAll('input')].map((i) => ({
            type: i.getAttribute('type'), name: i.getAttribute('name'), value: i.getAttribute('value'),
          })),
        });
      } else {
        tokens.push({ other: node.nodeName });
      }
    }
    return tokens;
  };
  const style = (el) => getComputedStyle(el);
  const sections = [];
  const bodyChildren = [...document.body.children].map((el) => el.tagName);
  for (const outer of document.body.children) {
    if (outer.tagName !== 'TABLE') continue;
    const inner = outer.querySelector('table');
    const section = { outerRows: outer.rows.length, title: null, titleStyle: null, rows: [] };
    sections.push(section);
    if (!inner) continue;
    const rows = [...inner.rows];
    const head = rows.shift();
    if (head) {
      section.title = head.cells[0] ? head.cells[0].textContent : null;
      section.titleClass = head.className;
      section.titleStyle = { size: style(head).fontSize, weight: style(head).fontWeight };
    }
    for (const row of rows) {
      const [name, value] = row.cells;
      section.rows.push({
        className: row.className, cells: row.cells.length,
        background: style(row).backgroundColor,
        name: name ? name.textContent : null,
        nameStyle: name ? { color: style(name).color, weight: style(name).fontWeight } : null,
        valueStyle: value ? { color: style(value).color, weight: style(value).fontWeight } : null,
        tokens: value ? tokensOf(value) : [],
      });
    }
  }
  return {
    title: document.title,
    pwned: window.kivPwned === undefined ? null : String(window.kivPwned),
    counts: {
      style: document.querySelectorAll('style').length,
      title: document.querySelectorAll('title').length,
      meta: document.querySelectorAll('meta').length,
    },
    charset: document.characterSet,
    bodyChildren,
    strangers,
    links: [...document.querySelectorAll('a')].map((a) => ({
      attr: a.getAttribute('href'), resolved: a.href,
      visible: [...a.getClientRects()].some((r) => r.width > 0 && r.height > 0),
    })),
    forms: [...document.querySelectorAll('form')].map((f) => ({
      attr: f.getAttribute('action'), resolved: f.action,
    })),
    sections,
  };
}

// Whether a DOM-resolved address is one a link or a form may carry.
function addressProblem(kind, attr, resolved) {
  if (attr === null) return `${kind} without its address`;
  let protocol;
  try {
    protocol = new URL(resolved).protocol.replace(/:$/, '');
  } catch (error) {
    // Unparsable: the browser cannot follow it. Still refuse a scheme outside the safe ones.
    const scheme = model.schemeOf(attr);
    return scheme === null || model.SAFE_SCHEMES.has(scheme) ? null
      : `${kind} ${show(attr)} has scheme ${scheme}`;
  }
  return model.SAFE_SCHEMES.has(protocol) ? null
    : `${kind} ${show(attr)} resolves to scheme ${protocol}:`;
}

function sameTokens(expected, actual) {
  if (expected.length !== actual.length) return false;
  return expected.every((e, i) => {
    const a = actual[i];
    if (e.text !== undefined) return a.text === e.text;
    if (e.br) return a.br === true;
    if (e.link !== undefined) {
      return a.link === e.link && a.text === e.linkText && a.target === 'blank' && a.elements === 0;
    }
    if (e.form !== undefined) {
      const want = [
        { type: 'hidden', name: 'cmd', value: 'execute' },
        { type: 'hidden', name: 'task', value: e.task },
        { type: 'hidden', name: 'cred', value: e.cred },
        { type: 'submit', name: null, value: 'Show content' },
      ];
      return a.form === e.form && a.method === 'post' && a.elements === 4 &&
        a.inputs && a.inputs.length === 4 &&
        want.every((w, j) => a.inputs[j].type === w.type && a.inputs[j].name === w.name &&
          a.inputs[j].value === w.value);
    }
    return false;
  });
}

// The expected tokens of a record as the DOM shows them.
function domTokens(record) {
  const out = [];
  for (const t of model.expectedTokens(record)) {
    if (t.text !== undefined) {
      const text = domText(t.text);
      const last = out[out.length - 1];
      if (text === '') continue;
      if (last && last.text !== undefined) last.text += text;
      else out.push({ text });
    } else if (t.link !== undefined) {
      out.push({ link: domAttr(t.link), linkText: ` ${domText(t.link)}` });
    } else if (t.form !== undefined) {
      out.push({ form: domAttr(t.form), task: domAttr(t.task), cred: domAttr(t.cred) });
    } else {
      out.push(t);
    }
  }
  return out;
}

function checkStructure(dom, records, fail) {
  if (dom.charset !== 'UTF-8') fail(`document character set is ${dom.charset}, not UTF-8`);
  for (const s of dom.strangers) fail(`foreign markup: ${s}`);
  if (dom.counts.style !== 1 || dom.counts.title !== 1 || dom.counts.meta !== 1) {
    fail(`expected one style, title and meta element, found ${JSON.stringify(dom.counts)}`);
  }
  if (dom.bodyChildren.some((t) => t !== 'TABLE')) {
    fail(`body holds ${dom.bodyChildren.join(',')}, not only tables`);
  }
  const sections = model.expectedSections(records);
  if (dom.sections.length !== sections.length) {
    fail(`${dom.sections.length} section tables, expected ${sections.length}`);
  }
  sections.forEach((want, i) => {
    const got = dom.sections[i];
    if (!got) return;
    const where = `section "${want.title}"`;
    if (got.title !== ` ${want.title}`) fail(`${where}: title cell ${show(String(got.title))}`);
    if (got.titleClass !== 'dSection' || got.outerRows !== 2) {
      fail(`${where}: title row class ${got.titleClass}, ${got.outerRows} outer rows`);
    }
    if (!got.titleStyle || got.titleStyle.weight !== '700') {
      fail(`${where}: title not bold (${JSON.stringify(got.titleStyle)})`);
    }
    if (got.rows.length !== want.rows.length) {
      fail(`${where}: ${got.rows.length} rows, expected ${want.rows.length}`);
    }
    want.rows.forEach((record, k) => {
      const row = got.rows[k];
      if (!row) return;
      const at = `${where} row ${k} (line ${record.line}, name ${show(record.name)})`;
      if (row.className !== 'dRecord' || row.cells !== 2) {
        fail(`${at}: class ${row.className}, ${row.cells} cells`);
      }
      if (row.name !== domText(record.name)) fail(`${at}: name cell shows ${show(row.name)}`);
      const background = k % 2 === 0 ? EVEN_ROW : ODD_ROW;
      if (row.background !== background) {
        fail(`${at}: background ${row.background}, expected ${background}`);
      }
      if (row.nameStyle.color !== BLACK || row.nameStyle.weight !== '400') {
        fail(`${at}: name cell styled ${JSON.stringify(row.nameStyle)}`);
      }
      const colour = record.type === 1 ? ORANGE : record.type === 2 ? RED : BLACK;
      const weight = record.type === 2 ? '700' : '400';
      if (row.valueStyle.color !== colour || row.valueStyle.weight !== weight) {
        fail(`${at}: type ${record.type} value cell styled ${JSON.stringify(row.valueStyle)}, ` +
          `expected ${colour} weight ${weight}`);
      }
      const expected = domTokens(record);
      if (!sameTokens(expected, row.tokens)) {
        fail(`${at}: value cell holds ${JSON.stringify(row.tokens)}, expected ` +
          `${JSON.stringify(expected)}`);
      }
    });
  });
}

function checkAddresses(dom, fail) {
  for (const link of dom.links) {
    const problem = addressProblem('link', link.attr, link.resolved);
    if (problem) fail(problem);
  }
  for (const form of dom.forms) {
    const problem = addressProblem('form action', form.attr, form.resolved);
    if (problem) fail(problem);
  }
}

async function waitFor(predicate, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const isWeb = (url) => /^https?:/.test(url);

// What a browser requests for an address: it keeps the fragment to itself.
function withoutFragment(url) {
  const copy = new URL(url.href);
  copy.hash = '';
  return copy.href;
}

async function checkOne(browser, recordsFile, pageFile, options, markerCount) {
  const failures = [];
  const fail = (message) => failures.push(message);
  const records = model.readRecords(recordsFile);
  const bytes = fs.readFileSync(pageFile);

  if (options.bytes) {
    const expected = Buffer.from(model.renderPage(records), 'utf8');
    if (!expected.equals(bytes)) {
      let at = 0;
      while (at < expected.length && at < bytes.length && expected[at] === bytes[at]) ++at;
      fail(`page differs from the expected bytes at offset ${at} (${bytes.length} bytes, ` +
        `expected ${expected.length}): got ${JSON.stringify(bytes.slice(at, at + 60).toString())}` +
        `, expected ${JSON.stringify(expected.slice(at, at + 60).toString())}`);
    }
  }

  const url = browser.serve(pageFile);
  const context = browser.context;
  const hits = [];
  const watch = (page) => {
    page.on('dialog', (dialog) => {
      hits.push(`dialog ${show(dialog.message())}`);
      dialog.dismiss().catch(() => {});
    });
    page.on('pageerror', (error) => hits.push(`script error ${show(error.message)}`));
  };
  const page = await context.newPage();
  watch(page);
  context.on('page', watch);
  const checkMarkers = async (target, when) => {
    const state = await target.evaluate(() => ({
      title: document.title, pwned: window.kivPwned === undefined ? null : String(window.kivPwned),
    })).catch(() => null);
    if (state && state.pwned !== null) fail(`${when}: window.kivPwned was set to ${state.pwned}`);
    if (state && target === page && state.title !== 'Korvel Diagnostics') {
      fail(`${when}: document.title is ${show(state.title)}`);
    }
  };

  try {
    browser.requests.length = 0;
    browser.log.length = 0;
    await page.goto(url, { waitUntil: 'load' });
    const dom = await page.evaluate(readDom);
    for (const request of browser.requests.filter((r) => r.url !== url)) {
      fail(`the page loaded ${show(request.url)}`);
    }
    checkStructure(dom, records, fail);
    checkAddresses(dom, fail);
    await checkMarkers(page, 'after loading');

    // Every value cell under the mouse, for any handler a record might have smuggled in.
    const cellCount = await page.evaluate(() => document.querySelectorAll('tr.dRecord > td').length);
    for (let i = 0; i < cellCount; ++i) {
      const centre = await page.evaluate((n) => {
        const cell = document.querySelectorAll('tr.dRecord > td')[n];
        cell.scrollIntoView({ block: 'center' });
        const r = cell.getBoundingClientRect();
        return { x: r.left + Math.min(r.width / 2, 20), y: r.top + Math.min(r.height / 2, 8) };
      }, i);
      await page.mouse.move(centre.x, centre.y);
    }
    for (const request of browser.requests.filter((r) => r.url !== url)) {
      fail(`hovering loaded ${show(request.url)}`);
    }
    await checkMarkers(page, 'after hovering');

    // Every web link, clicked: it must open the window "blank" at its record's address.
    const expectedLinks = model.expectedSections(records).flatMap((s) => s.rows)
      .flatMap((r) => model.expectedTokens(r)).filter((t) => t.link !== undefined);
    const links = page.locator('a');
    for (let i = 0; i < dom.links.length; ++i) {
      const link = dom.links[i];
      // A link to an empty item has only a blank as its text and takes no room to click.
      if (!isWeb(link.resolved) || !link.visible) continue;
      browser.requests.length = 0;
      let popup;
      try {
        [popup] = await Promise.all([
          page.waitForEvent('popup', { timeout: WAIT_MS }),
          links.nth(i).click({ timeout: WAIT_MS }),
        ]);
      } catch (error) {
        fail(`clicking link ${i} ${show(link.attr)} opened no window: ${error.message.split('\n')[0]}`);
        continue;
      }
      await waitFor(() => browser.requests.length > 0, `the request of link ${show(link.attr)}`);
      const request = browser.requests[0];
      const item = expectedLinks[i];
      const want = item === undefined ? null : withoutFragment(new URL(domAttr(item.link), url));
      if (request.url !== want) {
        fail(`link ${show(link.attr)} requested ${show(request.url)}, not ${show(String(want))}`);
      }
      if (await popup.evaluate(() => window.name).catch(() => 'blank') !== 'blank') {
        fail(`link ${show(link.attr)} opened a window not named "blank"`);
      }
      await checkMarkers(popup, `after clicking link ${show(link.attr)}`);
      await popup.close();
    }
    await checkMarkers(page, 'after clicking the links');

    // Every form submitted from a fresh page. A web action must receive the post; for another
    // scheme nothing can be observed but a script that runs, so that case gets a short window
    // (OTHER_FORM_MS) in which a marker would be set: the address check above is what decides.
    // The records whose value must be a form, in page order.
    const formRecords = model.expectedSections(records).flatMap((s) => s.rows)
      .filter((r) => model.expectedTokens(r).some((t) => t.form !== undefined));
    for (let j = 0; j < dom.forms.length; ++j) {
      const form = dom.forms[j];
      if (!isWeb(form.resolved)) {
        const other = await context.newPage();
        await other.goto(url, { waitUntil: 'load' });
        const before = markerCount();
        await other.locator('form').nth(j).locator('input[type=submit]')
          .click({ timeout: WAIT_MS, noWaitAfter: true });
        const until = Date.now() + OTHER_FORM_MS;
        await waitFor(() => markerCount() > before || Date.now() > until, 'a marker');
        await other.close();
        continue;
      }
      const fresh = await context.newPage();
      await fresh.goto(url, { waitUntil: 'load' });
      browser.requests.length = 0;
      await fresh.locator('form').nth(j).locator('input[type=submit]').click({ timeout: WAIT_MS });
      await waitFor(() => browser.requests.some((r) => r.method === 'POST'),
        `the post of form ${show(form.attr)}`);
      const post = browser.requests.find((r) => r.method === 'POST');
      const record = formRecords[j];
      const action = record === undefined ? null
        : withoutFragment(new URL(domAttr(record.value), url));
      if (post.url !== action) {
        fail(`form ${show(form.attr)} posted to ${show(post.url)}, not ${show(String(action))}`);
      }
      const fields = [...new URLSearchParams(post.postData || '')];
      const lf = (s) => s.replace(/\r\n/g, '\n');
      const want = record ? [['cmd', 'execute'], ['task', lf(domAttr(record.task))],
        ['cred', lf(domAttr(record.cred))]] : [];
      const got = fields.map(([k, v]) => [k, lf(v)]);
      if (JSON.stringify(got) !== JSON.stringify(want)) {
        fail(`form ${show(form.attr)} posted ${JSON.stringify(got)}, expected ` +
          `${JSON.stringify(want)}`);
      }
      await fresh.close();
    }
    if (dom.forms.length > 0) {
      await page.goto(url, { waitUntil: 'load' });
      await checkMarkers(page, 'after submitting the forms');
    }

    if (options.screenshot) {
      await page.goto(url, { waitUntil: 'load' });
      await page.screenshot({ path: options.screenshot, fullPage: true });
    }
    const summary = { sections: dom.sections.length, links: dom.links.length,
      forms: dom.forms.length, cells: cellCount };
    for (const request of browser.log) {
      if (new URL(request.url).hostname === MARKER_HOST) fail(`marker request ${show(request.url)}`);
    }
    return { failures, summary, hits };
  } catch (error) {
    fail(`check aborted: ${error.message.split('\n')[0]}`);
    return { failures, summary: {}, hits };
  } finally {
    context.off('page', watch);
    for (const p of context.pages()) await p.close().catch(() => {});
  }
}

// Checks pairs of [records, page]; returns one result per pair.
async function checkPages(pairs, options) {
  const browser = await Browser.launch();
  const hits = [];
  await browser.context.exposeBinding('kivMarker', (source, id) => hits.push(String(id)));
  const results = [];
  try {
    for (const [i, [records, page]] of pairs.entries()) {
      hits.length = 0;
      const result = await checkOne(browser, records, page,
        { bytes: options.bytes, screenshot: i === 0 ? options.screenshot : undefined },
        () => hits.length);
      for (const id of hits) result.failures.push(`a script ran: marker call ${show(id)}`);
      for (const h of result.hits) result.failures.push(`a script ran: ${h}`);
      results.push({ records, page, ...result });
    }
  } finally {
    await browser.close();
  }
  return results;
}

async function main(argv) {
  const options = { bytes: true, screenshot: undefined };
  const files = [];
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--no-bytes') options.bytes = false;
    else if (argv[i] === '--screenshot') options.screenshot = argv[++i];
    else if (argv[i] === '-h' || argv[i] === '--help') {
      process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').slice(2, 29)
        .map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
      return 0;
    } else files.push(argv[i]);
  }
  if (files.length === 0 || files.length % 2 !== 0) {
    process.stderr.write('usage: check-page.cjs [--screenshot PNG] [--no-bytes] ' +
      'RECORDS.jsonl PAGE.html [RECORDS PAGE ...]\n');
    return 2;
  }
  const pairs = [];
  for (let i = 0; i < files.length; i += 2) pairs.push([files[i], files[i + 1]]);
  const results = await checkPages(pairs, options);
  let failed = 0;
  for (const r of results) {
    const name = path.basename(r.page);
    const s = r.summary;
    if (r.failures.length === 0) {
      process.stdout.write(`PASS ${name}: ${s.sections} sections, ${s.cells} cells, ` +
        `${s.links} links, ${s.forms} forms\n`);
    } else {
      ++failed;
      process.stdout.write(`FAIL ${name} (records ${r.records}): ${r.failures.length} problems\n`);
      for (const f of r.failures.slice(0, 50)) process.stdout.write(`  - ${f}\n`);
      if (r.failures.length > 50) process.stdout.write(`  ... ${r.failures.length - 50} more\n`);
    }
  }
  process.stdout.write(`${results.length - failed} passed, ${failed} failed\n`);
  return failed === 0 ? 0 : 1;
}

module.exports = { checkPages };

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (error) => {
    process.stderr.write(`check-page: ${error.stack || error}\n`);
    process.exitCode = 1;
  });
}
