#!/usr/bin/python3
# Checks a "tolmk sweep --json" output against sweep.schema.json: every line
# valid, and the objects in order (one header, records, one verdict per
# processor of the header, one summary), and the header's sandbox the one
# expected when SANDBOX (private or host) is given. Prints nothing and exits
# 0 when it holds; otherwise says where and exits 1.
#
# usage: check_json.py SCHEMA FILE [SANDBOX]
import json
import re
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding='utf-8'))
    validator = jsonschema.Draft202012Validator(schema)
    kinds = []
    header = None
    verdicts = []
    for n, line in enumerate(open(sys.argv[2], encoding='utf-8'), 1):
        o = json.loads(line)
        errors = sorted(validator.iter_errors(o), key=str)
        if errors:
            print('line %d: %s' % (n, errors[0].message))
            return 1
        kinds.append(o['kind'])
        if o['kind'] == 'header':
            header = o
        if o['kind'] == 'verdict':
            verdicts.append(o['processor'])
    order = ''.join(k[0] for k in kinds)
    if not re.fullmatch('hr*v*s', order):
        print('objects out of order: %s' % order)
        return 1
    if header is None or verdicts != header['cpus']:
        print('verdicts %s for processors %s' % (verdicts, header and header['cpus']))
        return 1
    if len(sys.argv) > 3 and header['sandbox'] != sys.argv[3]:
        print('sandbox %s, not %s' % (header['sandbox'], sys.argv[3]))
        return 1
    return 0


sys.exit(main())
