'use strict';
// What a page made from a file of records must show, worked out from the raw records alone.
//
// The records are read the way kivdiag reads them (JSON Lines; "section" by name, title or number;
// "type" by name or number; "format" as a number or a list of "list"/"link"/"form"). From them
// this module derives, independently of the library's code:
//   - the expected sections, rows and value-cell contents, in raw (unescaped) text, for comparing
//     with the live DOM;
//   - the expected page byte for byte (renderPage), for comparing with the file itself.

const fs = require('fs');

const SECTION_NAMES = [
  'Discovery', 'Zarvi', 'YEL', 'TQNSummary', 'TQNConfiguration', 'Voicemail',
  'CertificateValidation', 'ActiveDirectory', 'Meetings', 'Proxy', 'DNSRecords', 'PresenceServer',
];
const SECTION_TITLES = [
  'Discovery', 'Zarvi', 'YEL', 'TQN Summary', 'TQN Configuration', 'Voicemail',
  'Certificate Validation', 'Active Directory', 'Meetings', 'Proxy', 'DNS Records',
  'Presence Server',
];
const TYPES = { Info: 0, Warning: 1, Error: 2 };

const LIST = 1;
const LINK = 2;
const FORM = 4;

// Schemes a link or a form action may carry; anything else is written as plain text.
const SAFE_SCHEMES = new Set(['http', 'https', 'ftp', 'mailto', 'tel', 'sip', 'sips']);

function parseSection(value, where) {
  if (typeof value === 'string') {
    for (let i = 0; i < SECTION_NAMES.length; ++i) {
      if (value === SECTION_NAMES[i] || value === SECTION_TITLES[i]) return i;
    }
  } else if (Number.isInteger(value) && value >= 0 && value < SECTION_NAMES.length) {
    return value;
  }
  throw new Error(`${where}: bad section ${JSON.stringify(value)}`);
}

function parseType(value, where) {
  if (typeof value === 'string' && Object.prototype.hasOwnProperty.call(TYPES, value)) {
    return TYPES[value];
  }
  if (Number.isInteger(value) && value >= -2147483648 && value <= 2147483647) return value;
  throw new Error(`${where}: bad type ${JSON.stringify(value)}`);
}

function parseFormat(value, where) {
  if (value === undefined) return 0;
  if (Array.isArray(value)) {
    let format = 0;
    for (const item of value) {
      if (item === 'list') format |= LIST;
      else if (item === 'link') format |= LINK;
      else if (item === 'form') format |= FORM;
      else throw new Error(`${where}: bad format item ${JSON.stringify(item)}`);
    }
    return format;
  }
  if (Number.isInteger(value) && value >= 0 && value <= 4294967295) return value;
  throw new Error(`${where}: bad format ${JSON.stringify(value)}`);
}

function text(object, field, where, required) {
  const value = object[field];
  if (value === undefined && !required) return '';
  if (typeof value !== 'string' || (required && value === '')) {
    throw new Error(`${where}: field "${field}" must be a${required ? ' non-empty' : ''} string`);
  }
  return value;
}

// Reads a JSON Lines file of records; blank lines are skipped.
function readRecords(file) {
  const records = [];
  const lines = fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, '').split('\n');
  lines.forEach((line, index) => {
    if (/^[ \t\r]*$/.test(line)) return;
    const where = `${file}:${index + 1}`;
    const object = JSON.parse(line);
    records.push({
      line: index + 1,
      type: parseType(object.type, where),
      section: parseSection(object.section, where),
      name: text(object, 'name', where, true),
      value: text(object, 'value', where, true),
      format: parseFormat(object.format, where) >>> 0,
      task: text(object, 'task', where, false),
      cred: text(object, 'cred', where, false),
    });
  });
  return records;
}

function escapeHTML(s) {
  return s.replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// The scheme of an address as a browser reads it: tabs and line breaks anywhere are dropped,
// and so are control bytes and blanks in front.
function schemeOf(address) {
  const cleaned = address.replace(/[\t\n\r]/g, '').replace(/^[\x00-\x20]+/, '');
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(cleaned);
  return match ? match[1].toLowerCase() : null;
}

function isSafeAddress(address) {
  const scheme = schemeOf(address);
  return scheme === null || SAFE_SCHEMES.has(scheme);
}

// The list items of a raw value: cut at every ';', a final ';' adds no empty item.
function splitList(value) {
  if (value === '') return [];
  const items = value.split(';');
  if (value.endsWith(';')) items.pop();
  return items;
}

// The pieces a value cell must hold, in raw text: {text}, {br}, {link: href}, {form: action,
// task, cred}. Adjacent texts are merged and empty texts dropped, as the DOM does.
function expectedTokens(record) {
  const tokens = [];
  const push = (token) => {
    if (token.text !== undefined) {
      if (token.text === '') return;
      const last = tokens[tokens.length - 1];
      if (last && last.text !== undefined) {
        last.text += token.text;
        return;
      }
    }
    tokens.push(token);
  };
  const { format, value } = record;
  if (format & FORM) {
    if (isSafeAddress(value)) {
      push({ form: value, task: record.task, cred: record.cred });
    } else {
      push({ text: value });
    }
    return tokens;
  }
  if ((format & (LIST | LINK)) === 0) {
    push({ text: value });
    return tokens;
  }
  const items = format & LIST ? splitList(value) : [value];
  items.forEach((item, i) => {
    if (i > 0) push({ br: true });
    if (format & LINK && isSafeAddress(item)) {
      push({ link: item });
    } else {
      push({ text: item });
    }
  });
  return tokens;
}

function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// The stored sections: per section the last record of each name, in byte order of the escaped
// name. Sections without records are left out.
function expectedSections(records) {
  const maps = SECTION_NAMES.map(() => new Map());
  for (const record of records) maps[record.section].set(escapeHTML(record.name), record);
  const sections = [];
  maps.forEach((map, index) => {
    if (map.size === 0) return;
    const keys = [...map.keys()].sort(compareBytes);
    sections.push({ index, title: SECTION_TITLES[index], rows: keys.map((k) => map.get(k)) });
  });
  return sections;
}

// ---- The page byte for byte -------------------------------------------------------------------

const STYLE_SHEET =
  'body {font-family: Segoe UI;font-size: 6pt;} table{border-collapse: collapse;}' +
  '.dSection{ word-wrap: break-word; text-align: left; vertical-align: top; font-size: 14pt; ' +
  'font-weight: bold; border-bottom: 1px solid black;} .dRecord { word-wrap: break-word; ' +
  'text-align: left; vertical-align: top; font-size: 10pt; } ';

function typeStyle(type) {
  if (type === 1) return 'color: orange"';
  if (type === 2) return 'font-weight: bold; color: red"';
  return 'color: black"';
}

function renderValue(record) {
  const e = escapeHTML;
  return expectedTokens(record).map((t) => {
    if (t.text !== undefined) return e(t.text);
    if (t.br) return '<br>';
    if (t.link !== undefined) return `<a href="${e(t.link)}" target="blank"> ${e(t.link)}</a>`;
    return `<form action = "${e(t.form)}" method="post">` +
      '<input type="hidden" name="cmd" value="execute">' +
      `<input type="hidden" name="task" value="${e(t.task)}">` +
      `<input type="hidden" name="cred" value="${e(t.cred)}">` +
      '<input type="submit" value="Show content"></form>';
  }).join('');
}

function renderPage(records) {
  let page = '<!DOCTYPE html>\t<head><meta content="text/html; charset=UTF-8" ' +
    'http-equiv="Content-Type"/><style>' + STYLE_SHEET +
    '\t</style><title> Korvel Diagnostics </title></head>\t<body>';
  for (const section of expectedSections(records)) {
    page += '<table style="width:100%"><tr><td><table style="width:100%">' +
      `<tr class="dSection"><td> ${section.title}</td><td/></tr>`;
    section.rows.forEach((record, k) => {
      page += '<tr class="dRecord" style="background-color:' +
        (k % 2 === 0 ? '#e5eeff;' : '#ffffff;') +
        `"><td style="width:30%">${escapeHTML(record.name)}</td>` +
        `<td style="width:70%;${typeStyle(record.type)}>${renderValue(record)}</td></tr>`;
    });
    page += '</table></td></tr><tr><td><br></td></tr></table>';
  }
  return page + '\t</body></html>';
}

module.exports = {
  SECTION_TITLES, SAFE_SCHEMES, LIST, LINK, FORM,
  readRecords, escapeHTML, schemeOf, isSafeAddress, splitList, expectedTokens, expectedSections,
  renderPage,
};
