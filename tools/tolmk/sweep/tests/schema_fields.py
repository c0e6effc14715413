#!/usr/bin/python3
# The schema and the writer field by field: every object of the schema
# requires all its fields and allows no other; every line of FILE is valid;
# and every field that may be null was written once null and once not, so
# that each of the writer's branches was checked. Prints what does not hold
# and exits 1; prints nothing and exits 0 when all holds.
#
# usage: schema_fields.py SCHEMA FILE
import json
import sys

import jsonschema


def objects(node, path, out):
    if isinstance(node, dict):
        if 'properties' in node:
            out.append((path, node))
        for key, value in node.items():
            objects(value, path + '/' + key, out)
    elif isinstance(node, list):
        for i, value in enumerate(node):
            objects(value, path + '/' + str(i), out)


def nullable(node, defs):
    if '$ref' in node:
        return nullable(defs[node['$ref'].split('/')[-1]], defs)
    t = node.get('type')
    if t == 'null' or (isinstance(t, list) and 'null' in t):
        return True
    return any(nullable(x, defs) for key in ('oneOf', 'anyOf') for x in node.get(key, []))


def main():
    schema = json.load(open(sys.argv[1], encoding='utf-8'))
    defs = schema['$defs']
    bad = []
    found = []
    objects(schema, '', found)
    for path, node in found:
        if set(node.get('required', [])) != set(node['properties']):
            bad.append('%s: required is not every field' % path)
        if node.get('additionalProperties') is not False:
            bad.append('%s: allows other fields' % path)
    validator = jsonschema.Draft202012Validator(schema)
    seen = {}
    for n, line in enumerate(open(sys.argv[2], encoding='utf-8'), 1):
        o = json.loads(line)
        for e in sorted(validator.iter_errors(o), key=str)[:1]:
            bad.append('line %d: %s' % (n, e.message))
        for key, value in o.items():
            seen.setdefault((o['kind'], key), set()).add(value is None)
    for kind in ('header', 'record', 'verdict', 'summary'):
        for key, node in defs[kind]['properties'].items():
            if nullable(node, defs) and seen.get((kind, key)) != {True, False}:
                bad.append('%s.%s: not written both null and not' % (kind, key))
    for b in bad:
        print(b)
    return 1 if bad else 0


sys.exit(main())
