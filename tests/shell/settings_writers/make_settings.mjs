// settings.yaml as the runtime saves it with each of the npm YAML writers, default options: for
// each case below, "<case>.yaml.yaml" written by `yaml` and "<case>.js-yaml.yaml" by `js-yaml`
// (cases that need comments, which only `yaml` keeps, are written by it alone). The settings
// reader's tests read these files and say which language each one saves.
//   node make_settings.mjs OUTPUT_DIRECTORY

import fs from 'node:fs';
import path from 'node:path';
import YAML from 'yaml';
import * as jsyaml from 'js-yaml';

const out = process.argv[2];
if (!out) throw new Error('usage: make_settings.mjs OUTPUT_DIRECTORY');

const tagLines = Array.from({ length: 100 }, (_, i) => `%TAG !t${i}! tag:example.com,2000:`);

// Settings objects as the runtime holds them: the language beside values that hold the characters
// whose written forms YAML 1.1 reads otherwise or refuses.
const settings = {
  'plain': { locale: { preference: 'zh' }, theme: 'dark' },
  'line-separator': { locale: { preference: 'zh' }, recent: { title: 'first\u2028second' } },
  'line-separator-before-the-language': { notes: 'a\u2028b', locale: { preference: 'en' } },
  'paragraph-separator-in-a-key': { ['a\u2029b']: 1, locale: { preference: 'zh' } },
  'line-separators-in-lines': { draft: 'one\ntwo\u2028three\n', locale: { preference: 'en' } },
  'lone-surrogate': { locale: { preference: 'en' }, draft: 'x\ud800y' },
  'lone-low-surrogate-in-a-key': { ['\udc00']: 'v', locale: { preference: 'zh' } },
  'surrogates-in-reverse-order': { history: ['\ude00\ud83d', 'ok'], locale: { preference: 'zh' } },
  'surrogate-in-lines': { draft: 'one\ntwo\ud800\n', locale: { preference: 'zh' } },
  'controls': { locale: { preference: 'zh' }, raw: 'a\u007fb\u0090c\ufffed' },
  'language-with-a-line-separator': { locale: { preference: 'zh\u2028' } },
  'language-with-a-surrogate': { locale: { preference: 'zh\ud800' } },
  'tag-directive-texts': { locale: { preference: 'zh' }, notes: tagLines },
};

// A file the user wrote, with comments, whose language the runtime then set: `yaml` keeps the
// comments.
const commented = {
  'tag-directives-commented-out': {
    text: tagLines.map((line) => `# ${line}\n`).join('') + 'locale:\n  preference: en\ntheme: dark\n',
    preference: 'zh',
  },
};

fs.mkdirSync(out, { recursive: true });
const write = (name, text) => fs.writeFileSync(path.join(out, name), text, 'utf8');
for (const [name, value] of Object.entries(settings)) {
  write(`${name}.yaml.yaml`, YAML.stringify(value));
  write(`${name}.js-yaml.yaml`, jsyaml.dump(value));
}
for (const [name, { text, preference }] of Object.entries(commented)) {
  const document = YAML.parseDocument(text);
  document.setIn(['locale', 'preference'], preference);
  write(`${name}.yaml.yaml`, document.toString());
}
