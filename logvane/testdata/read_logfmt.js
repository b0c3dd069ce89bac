// Reads a file of logfmt lines with the logfmt package and prints, per line, the pairs in the
// order the parser met their keys: [["t","..."],["lvl","info"],...].
const fs = require('fs');
const logfmt = require('logfmt');
const text = fs.readFileSync(process.argv[2], 'utf8');
for (const line of text.split('\n')) {
  if (line === '') continue;
  console.log(JSON.stringify(Object.entries(logfmt.parse(line))));
}
