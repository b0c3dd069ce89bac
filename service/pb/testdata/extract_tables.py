#!/usr/bin/env python3
"""Extracts the golden schema table (schema_golden.txt) from the Markdown description of the
node API given as the first argument, and writes it to standard output.

Only the sections of the node API schemas (headings numbered 10.x) are read. A table of
fields (No. | Field | Type ...) belongs to the record named first in the paragraph before it;
a table of values (No. | Name or Value | Name) to the enumeration named there. Output, one line each, in table order:

  message <full name> <file>
  field <message> <number> <name> <type> <label>     type: scalar, pb.X, or map<K,V>
  enum <full name> <file>
  value <enum> <number> <name>
  method <service> <index> <name> <request> <reply> <unary|server_stream>
  route <service>.<method> <get|post> <path>
"""
import re
import sys

SCALARS = {"double", "float", "int32", "int64", "uint32", "uint64", "sint32", "sint64",
           "fixed32", "fixed64", "sfixed32", "sfixed64", "bool", "string", "bytes"}
NAME_RE = re.compile(r"^(?:Message |Enumeration )?`([A-Za-z0-9_]+)`")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def unquote(text):
    return text.replace("`", "").strip()


def parts(lines):
    """Yields (part number, lines) for the sections of subsystem 10."""
    current, body = None, []
    for line in lines:
        m = re.match(r"^# Part (\d+\.\d+)", line)
        if m or line.startswith("# "):
            if current:
                yield current, body
            current = m.group(1) if m and m.group(1).startswith("10.") else None
            body = []
        elif current:
            body.append(line)
    if current:
        yield current, body


def tables(body):
    """Yields (paragraph before the table, header cells, rows of cells)."""
    i, para = 0, ""
    while i < len(body):
        line = body[i]
        if line.startswith("|"):
            header = cells(line)
            rows = []
            i += 2  # header and separator
            while i < len(body) and body[i].startswith("|"):
                rows.append(cells(body[i]))
                i += 1
            yield para, header, rows
            continue
        if line.strip():
            para = line.strip()
        i += 1


class Schema:
    def __init__(self):
        self.records = []  # (kind, full name, file, lines)
        self.enums = set()
        self.nested = {}  # short name -> full name, for nested types
        self.methods = []
        self.routes = []
        self.chainedbft = set()

    def file_of(self, part, name):
        if part == "10.113":
            return "event.proto"
        if part == "10.114":
            return "qendorser.proto"
        return "chainedbft.proto" if name in self.chainedbft else "qchain.proto"

    def type_name(self, text):
        text = re.sub(r"\(Part [0-9.]+\)", "", text)
        text = unquote(text)
        if text in SCALARS:
            return text
        return self.nested.get(text, "pb." + text)

    def field(self, msg, no, name, typ, label):
        typ = re.sub(r"\(Part [0-9.]+\)", "", typ).strip()
        label = label.lower()
        m = re.match(r"^(?:map )?(\w+) to (.+)$", unquote(typ))
        if m:
            t = "map<%s,%s>" % (m.group(1), self.type_name(m.group(2)))
            label = "repeated"
        elif typ.startswith("repeated "):
            t, label = self.type_name(typ[len("repeated "):]), "repeated"
        else:
            t = self.type_name(typ)
            label = "repeated" if label.startswith("repeated") else "optional"
        msg[3].append("field %s %s %s %s %s" % (msg[1], no, unquote(name), t, label))

    def add(self, kind, name, part, parent=None):
        full = ("pb.%s.%s" % (parent, name)) if parent else "pb." + name
        if parent:
            self.nested[name] = full
        if kind == "enum":
            self.enums.add(full)
        rec = [kind, full, self.file_of(part, parent or name), []]
        self.records.append(rec)
        return rec


def main():
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
    s = Schema()
    sections = list(parts(lines))
    # The file table names the records of the chained-BFT file; nested enums are known early.
    for part, body in sections:
        for para, header, rows in tables(body):
            if header[:2] == ["File", "Imports"]:
                for r in rows:
                    if r[0] == '"chainedbft.proto"':
                        s.chainedbft.update(re.findall(r"`([A-Za-z0-9_]+)`", r[2]))
            m = NAME_RE.match(para)
            n = re.search(r"nested in `(\w+)`", para)
            if m and n:
                s.nested[m.group(1)] = "pb.%s.%s" % (n.group(1), m.group(1))
    for part, body in sections:
        for para, header, rows in tables(body):
            head = [h.lower() for h in header]
            if head[:3] == ["no.", "field", "type"]:
                if para.startswith("Every request and reply message"):
                    name = "Header"
                else:
                    name = NAME_RE.match(para).group(1)
                rec = s.add("message", name, part)
                for r in rows:
                    label = r[3] if len(header) > 4 and head[3] == "label" else ""
                    s.field(rec, r[0], r[1], r[2], label)
            elif head[:2] in (["no.", "name"], ["value", "name"]):
                name = NAME_RE.match(para).group(1)
                n = re.search(r"nested in `(\w+)`", para)
                rec = s.add("enum", name, part, n.group(1) if n else None)
                for r in rows:
                    rec[3].append("value %s %s %s" % (rec[1], r[0], r[1]))
            elif head[:3] == ["message", "no.", "field"]:
                with_header = "with field 1 `header`" in para
                rec = None
                for r in rows:
                    if r[0]:
                        rec = s.add("message", unquote(r[0]), part)
                        if with_header:
                            s.field(rec, "1", "header", "`Header`", "single")
                    s.field(rec, r[1], r[2], r[3], r[4])
            elif head[:4] == ["#", "method", "request", "reply"]:
                for r in rows:
                    s.methods.append("method pb.Qchain %s %s pb.%s pb.%s unary" % (
                        r[0], unquote(r[1]), unquote(r[2]), unquote(r[3])))
            elif head[:3] == ["method", "request", "response"]:
                service = "pb.EventService" if part == "10.113" else "pb.qendorser"
                for i, r in enumerate(rows, 1):
                    stream = "server_stream" if "stream of" in r[2] else "unary"
                    reply = re.sub(r"stream of |\(.*\)", "", unquote(r[2])).strip()
                    s.methods.append("method %s %d %s pb.%s pb.%s %s" % (
                        service, i, unquote(r[0]), unquote(r[1]), reply, stream))
                    route = re.match(r'^(POST|GET) "([^"]+)"', r[4]) if len(r) > 4 else None
                    if route:
                        s.routes.append("route %s.%s %s %s" % (
                            service, unquote(r[0]), route.group(1).lower(), route.group(2)))
            elif head[:3] == ["#", "http", "path"]:
                for r in rows:
                    method = unquote(r[3]).split(" ")[0]
                    service = "pb.qendorser" if "qendorser" in r[3] else "pb.Qchain"
                    if service == "pb.Qchain":
                        s.routes.append("route %s.%s %s %s" % (
                            service, method, r[1].lower(), r[2].strip('"')))
    out = ["# Generated by extract_tables.py; one line per record, field, enum value, method "
           "and route."]
    for kind, full, file, body in s.records:
        # A field naming an enumeration is written as enum:<name>, a record as message:<name>.
        out.append("%s %s %s" % (kind, full, file))
        for line in body:
            if line.startswith("field "):
                w = line.split(" ")
                t = w[4]
                if t.startswith("pb."):
                    t = ("enum:" if t in s.enums else "message:") + t
                m = re.match(r"^map<(\w+),(pb\.\S+)>$", t)
                if m:
                    v = m.group(2)
                    t = "map<%s,%s>" % (m.group(1), ("enum:" if v in s.enums else "message:") + v)
                w[4] = t
                line = " ".join(w)
            out.append(line)
    out.extend(s.methods)
    out.extend(s.routes)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
