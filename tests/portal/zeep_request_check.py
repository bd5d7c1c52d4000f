#!/usr/bin/python3
"""Checks requests that our client sent to the portal emulator against python3-zeep.

Usage: zeep_request_check.py CASES.json
CASES.json: {"cases": [{"operation": name, "args": {zeep keyword arguments}}, ...],
             "requests": the emulator's /_control/requests list, one per case, in order}
In "args", {"$bytes": base64} stands for a bytes value and {"$datetime": iso text} for a
datetime. For each case: the emulator accepted the request; the SOAPAction is zeep's, quoted;
the Content-Type is text/xml; charset=utf-8; the envelope equals zeep's message for the same
call element by element (namespace, name, order, attributes, text); and xmllint validates it
against SoapEnvelope.xsd. Prints every difference; exits 0 only when every case passes.
"""
import base64
import datetime
import json
import os
import subprocess
import sys
import tempfile

from lxml import etree
import zeep

HERE = os.path.dirname(os.path.abspath(__file__))


def decode_args(value):
    if isinstance(value, dict):
        if set(value) == {"$bytes"}:
            return base64.b64decode(value["$bytes"])
        if set(value) == {"$datetime"}:
            return datetime.datetime.fromisoformat(value["$datetime"])
        return {k: decode_args(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode_args(v) for v in value]
    return value


def compare(ours, theirs, path, problems):
    here = "%s/%s" % (path, etree.QName(theirs).localname)
    if ours.tag != theirs.tag:
        problems.append("%s: element %s, zeep has %s" % (path, ours.tag, theirs.tag))
        return
    if dict(ours.attrib) != dict(theirs.attrib):
        problems.append("%s: attributes %s, zeep has %s" % (here, dict(ours.attrib), dict(theirs.attrib)))
    ours_children, their_children = list(ours), list(theirs)
    if not ours_children and not their_children:
        if (ours.text or "") != (theirs.text or ""):
            problems.append("%s: text %r, zeep has %r" % (here, ours.text, theirs.text))
    else:
        if (ours.text or "").strip():
            problems.append("%s: unexpected text %r" % (here, ours.text))
        for child in ours_children:
            if (child.tail or "").strip():
                problems.append("%s: unexpected text %r" % (here, child.tail))
    for i in range(max(len(ours_children), len(their_children))):
        if i >= len(ours_children):
            problems.append("%s: missing %s" % (here, their_children[i].tag))
        elif i >= len(their_children):
            problems.append("%s: extra %s" % (here, ours_children[i].tag))
        else:
            compare(ours_children[i], their_children[i], here, problems)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    cases, requests = plan["cases"], plan["requests"]
    client = zeep.Client(os.path.join(HERE, "UserAccountService.wsdl"))
    binding = client.service._binding
    failures = 0
    if len(cases) != len(requests):
        print("%d cases but the emulator recorded %d requests" % (len(cases), len(requests)))
        return 1
    for number, (case, request) in enumerate(zip(cases, requests)):
        operation = case["operation"]
        problems = []
        theirs = None
        if request["error"] is not None:
            problems.append("emulator rejected it: " + request["error"])
        expected_action = '"%s"' % binding.get(operation).soapaction
        if request["soapAction"] != expected_action:
            problems.append("SOAPAction %r, zeep has %r" % (request["soapAction"], expected_action))
        if request["contentType"] != "text/xml; charset=utf-8":
            problems.append("Content-Type %r" % request["contentType"])
        body = base64.b64decode(request["body"])
        try:
            ours = etree.fromstring(body)
            theirs = client.create_message(client.service, operation, **decode_args(case["args"]))
            compare(ours, theirs, "", problems)
        except etree.XMLSyntaxError as e:
            problems.append("not well-formed: %s" % e)
        with tempfile.NamedTemporaryFile(suffix=".xml") as f:
            f.write(body)
            f.flush()
            lint = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(HERE, "SoapEnvelope.xsd"), f.name],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if lint.returncode != 0:
                problems.append("xmllint: " + lint.stdout.strip())
        if problems:
            failures += 1
            print("case %d (%s):" % (number, operation))
            for p in problems:
                print("  " + p)
            print("  ours:  " + body.decode("utf-8", "replace"))
            if theirs is not None:
                print("  zeep:  " + etree.tostring(theirs).decode())
    print("%d of %d cases match zeep and the schema" % (len(cases) - failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
