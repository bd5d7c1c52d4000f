#!/usr/bin/python3
"""Portal emulator: the account service on 127.0.0.1 at a free port, for tests.

Usage: portal_emulator.py [--script FILE]
Prints "PORT <n>" once it listens; the service answers at http://127.0.0.1:<n>/useraccountservice.svc
(any path ending in /useraccountservice.svc).

Strict like the real service: the path, the Content-Type (text/xml; charset=utf-8), the quoted
SOAPAction "http://tempuri.org/IUserAccountService/<operation>", the SOAP 1.1 envelope and the
body element with its members in schema order and namespaces (the same types as
UserAccountService.wsdl). A request that breaks a rule is answered with HTTP 500 and a SOAP fault
whose string starts with "Emulator rejected the request:", and the reason is recorded.

The script (JSON, from --script or POST /_control/script) says how to answer; every key is
optional:
  "user", "password"        accepted credentials (default "user" / "secret"); others get a fault
  "loginFault"              fault string for wrong credentials
  "services"                [[kind, description], ...] for GetUserAccountServicesList;
                            null leaves procTypesList out, "nil" sends it as xsi:nil
  "documents"               {kind: base64 text | {"fault": text}} for GetUserAccountServiceData
  "uploadFaults"            {kind: fault text}: UpdateUserAccountServiceData refused for that kind
  "titleValidation"         {"resultCode": n, "resultMsg": text, "outputList": [...]} or null
                            (the result element is then left out)
  "titleUpdate"             the same for UpdateUserTitle
  "accountData"             {"data": base64, "signProcType": kind} for GetUserAccountDataEx
  "operations"              {operation: {"delay": seconds, "http": [code, text],
                            "fault": text, "faultCode": qname, "raw": body XML}}: applied to
                            every call of the operation, in that order ("raw" replaces the
                            response element; it may use the prefixes s, i, a, b, c)
Control (plain HTTP; GET or POST):
  /_control/script          (POST) replace the script with the JSON body; clears the records
  /_control/reset           clear the records
  /_control/requests        JSON [{"operation", "soapAction", "contentType", "body" (base64 of
                            the raw request), "error" (null when accepted)}]
  /_control/uploads         JSON [{"operation", "procType", "data" (base64), "contentType",
                            "hash", "activationDate"}]
  /_control/request/<n>     the raw bytes of the n-th request (from 0)
  /_control/upload/<n>      the uploaded bytes of the n-th upload
"""
import base64
import binascii
import http.server
import json
import re
import socketserver
import sys
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
SVC = "http://tempuri.org/"
CON = "http://schemas.datacontract.org/2004/07/vOrudovUzeReziriz"
ENUM = "http://schemas.datacontract.org/2004/07/CommonLib"
ARR = "http://schemas.microsoft.com/2003/10/Serialization/Arrays"
PATH = "/useraccountservice.svc"

KINDS = ["NONE", "PROCESS", "CANCEL", "STORAGEPROCESS", "STORAGECANCEL", "EARCHIVEPROCESS",
         "EARCHIVECANCEL", "EBOOKPROCESS", "EDESPATCHPROCESS", "EDESPATCHCANCEL",
         "EDESPATCHSTORAGEPROCESS", "EDESPATCHSTORAGECANCEL", "ESEVOUCHERPROCESS",
         "ESEVOUCHERCANCEL", "EPRECEIPTPROCESS", "EPRECEIPTCANCEL", "EARCHIVESTORAGEPROCESS",
         "EARCHIVESTORAGECANCEL", "ESEVOUCHERSTORAGEPROCESS", "ESEVOUCHERSTORAGECANCEL",
         "EPRECEIPTSTORAGEPROCESS", "EPRECEIPTSTORAGECANCEL", "OLDGENERATIONOKCPROCESS",
         "OLDGENERATIONOKCCANCEL", "NEWGENERATIONOKCPROCESS", "NEWGENERATIONOKCCANCEL"]

# Members in element order: (name, namespace, type, minOccurs, nillable).
LOGIN = [(n, CON, "string", 0, True) for n in ("appStr", "passWord", "source", "userName", "version")]
TYPES = {
    "LoginType": LOGIN,
    "base64BinaryData": [("Value", CON, "base64", 0, True), ("contentType", CON, "string", 0, True)],
    "UserDataType": [("binaryData", CON, "base64BinaryData", 0, True), ("hash", CON, "string", 0, True)],
}
REQUESTS = {
    "GetUserAccountDataEx": [("login", SVC, "LoginType", 0, True)],
    "UpdateUserAccountDataEx": [("login", SVC, "LoginType", 0, True), ("userData", SVC, "UserDataType", 0, True),
                                ("activationDate", SVC, "dateTime", 0, False)],
    "GetUserAccountServicesList": [("login", SVC, "LoginType", 0, True)],
    "GetUserAccountServiceData": [("login", SVC, "LoginType", 0, True), ("procType", SVC, "enum", 0, False)],
    "UpdateUserAccountServiceData": [("login", SVC, "LoginType", 0, True), ("userData", SVC, "UserDataType", 0, True),
                                     ("procType", SVC, "enum", 0, False)],
    "UserTitleValidation": [("login", SVC, "LoginType", 0, True), ("vknTckn", SVC, "string", 0, True),
                            ("title", SVC, "string", 0, True)],
    "UpdateUserTitle": [("login", SVC, "LoginType", 0, True), ("vknTckn", SVC, "string", 0, True),
                        ("title", SVC, "string", 0, True)],
}
DATETIME = re.compile(r"^-?\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?$")
INT = re.compile(r"^[+-]?\d+$")


class Rejected(Exception):
    pass


def qname(ns, name):
    return "{%s}%s" % (ns, name)


def is_nil(element):
    value = element.get(qname(XSI, "nil"))
    if value is None:
        return False
    if value not in ("true", "false", "1", "0"):
        raise Rejected("bad xsi:nil value on %s" % element.tag)
    return value in ("true", "1")


def text_of(element):
    if len(element):
        raise Rejected("%s must not have child elements" % element.tag)
    return element.text or ""


def read_members(parent, members):
    """Reads parent's children against the member list; returns {name: value}."""
    result = {}
    children = list(parent)
    if (parent.text or "").strip():
        raise Rejected("text content in %s" % parent.tag)
    position = 0
    for name, ns, kind, min_occurs, nillable in members:
        if position < len(children) and children[position].tag == qname(ns, name):
            child = children[position]
            position += 1
            if (child.tail or "").strip():
                raise Rejected("text after %s" % child.tag)
            if is_nil(child):
                if not nillable:
                    raise Rejected("%s is not nillable" % child.tag)
                if len(child) or (child.text or ""):
                    raise Rejected("nil %s has content" % child.tag)
                result[name] = None
                continue
            result[name] = read_value(child, kind)
        elif min_occurs > 0:
            raise Rejected("missing %s in %s" % (qname(ns, name), parent.tag))
    if position < len(children):
        raise Rejected("unexpected element %s in %s" % (children[position].tag, parent.tag))
    return result


def read_value(element, kind):
    if kind in TYPES:
        return read_members(element, TYPES[kind])
    text = text_of(element)
    if kind == "string":
        return text
    if kind == "enum":
        if text not in KINDS:
            raise Rejected("unknown service kind %r" % text)
        return text
    if kind == "base64":
        try:
            return base64.b64decode(text.replace("\n", "").replace("\r", ""), validate=True)
        except binascii.Error:
            raise Rejected("bad base64 in %s" % element.tag)
    if kind == "dateTime":
        if not DATETIME.match(text):
            raise Rejected("bad dateTime %r" % text)
        return text
    raise AssertionError(kind)


def parse_request(body, operation):
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise Rejected("not well-formed: %s" % e)
    if root.tag != qname(SOAP, "Envelope"):
        raise Rejected("root is %s, not a SOAP 1.1 Envelope" % root.tag)
    parts = list(root)
    if parts and parts[0].tag == qname(SOAP, "Header"):
        parts = parts[1:]
    if len(parts) != 1 or parts[0].tag != qname(SOAP, "Body"):
        raise Rejected("the envelope must hold an optional Header and one Body")
    bodies = list(parts[0])
    if len(bodies) != 1:
        raise Rejected("the Body must hold exactly one element")
    if bodies[0].tag != qname(SVC, operation):
        raise Rejected("body element %s does not match the SOAPAction" % bodies[0].tag)
    return read_members(bodies[0], REQUESTS[operation])


class Fault(Exception):
    def __init__(self, text, code="s:Client"):
        super().__init__(text)
        self.text, self.code = text, code


class Portal:
    def __init__(self):
        self.lock = threading.Lock()
        self.script = {}
        self.requests = []
        self.uploads = []

    def check_login(self, args):
        login = args.get("login") or {}
        if login.get("userName") != self.script.get("user", "user") or \
                login.get("passWord") != self.script.get("password", "secret"):
            raise Fault(self.script.get("loginFault", "Invalid web service user name or password"))

    @staticmethod
    def result_xml(name, result):
        if result is None:
            return ""
        inner = ""
        if "outputList" in result:
            items = "".join("<b:string>%s</b:string>" % escape(s) for s in result["outputList"])
            inner += '<a:outputList xmlns:b="%s">%s</a:outputList>' % (ARR, items)
        if "resultCode" in result:
            inner += "<a:resultCode>%d</a:resultCode>" % result["resultCode"]
        if "resultMsg" in result:
            inner += "<a:resultMsg>%s</a:resultMsg>" % escape(result["resultMsg"])
        return '<%s xmlns:a="%s" xmlns:i="%s">%s</%s>' % (name, CON, XSI, inner, name)

    def answer(self, operation, args):
        script = self.script
        self.check_login(args)
        if operation == "GetUserAccountServicesList":
            services = script.get("services", [])
            if services is None:
                return ""
            if services == "nil":
                return '<procTypesList i:nil="true" xmlns:i="%s"/>' % XSI
            items = "".join(
                "<a:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><a:Key>%s</a:Key><a:Value>%s</a:Value>"
                "</a:KeyValueOfUserAccountSignProcTypestringH5FFhnRs>" % (kind, escape(text))
                for kind, text in services)
            return '<procTypesList xmlns:a="%s" xmlns:i="%s">%s</procTypesList>' % (ARR, XSI, items)
        if operation == "GetUserAccountServiceData":
            document = script.get("documents", {}).get(args.get("procType"))
            if document is None:
                raise Fault("No document awaits signature for %s" % args.get("procType"))
            if isinstance(document, dict):
                raise Fault(document["fault"])
            return ('<userData xmlns:a="%s" xmlns:i="%s"><a:binaryData><a:Value>%s</a:Value>'
                    '<a:contentType i:nil="true"/></a:binaryData><a:hash i:nil="true"/></userData>'
                    % (CON, XSI, document))
        if operation in ("UpdateUserAccountServiceData", "UpdateUserAccountDataEx"):
            refusal = script.get("uploadFaults", {}).get(args.get("procType"))
            if refusal is not None:
                raise Fault(refusal)
            user_data = args.get("userData") or {}
            binary = user_data.get("binaryData") or {}
            data = binary.get("Value")
            self.uploads.append({
                "operation": operation,
                "procType": args.get("procType"),
                "data": None if data is None else base64.b64encode(data).decode("ascii"),
                "contentType": binary.get("contentType"),
                "hash": user_data.get("hash"),
                "activationDate": args.get("activationDate"),
            })
            return ""
        if operation == "UserTitleValidation":
            return self.result_xml("UserTitleValidationResult", script.get("titleValidation", {"resultCode": 1}))
        if operation == "UpdateUserTitle":
            return self.result_xml("UpdateUserTitleResult", script.get("titleUpdate", {"resultCode": 1}))
        if operation == "GetUserAccountDataEx":
            account = script.get("accountData")
            if account is None:
                return ""
            return ('<userData xmlns:a="%s"><a:binaryData><a:Value>%s</a:Value></a:binaryData></userData>'
                    '<signProcType>%s</signProcType>' % (CON, account["data"], account["signProcType"]))
        raise AssertionError(operation)


PORTAL = Portal()
ACTION = re.compile(r'^"http://tempuri\.org/IUserAccountService/([A-Za-z]+)"$')


def envelope(body):
    return ('<s:Envelope xmlns:s="%s"><s:Body>%s</s:Body></s:Envelope>' % (SOAP, body)).encode("utf-8")


def fault_envelope(text, code):
    return envelope('<s:Fault><faultcode>%s</faultcode><faultstring xml:lang="tr-TR">%s</faultstring></s:Fault>'
                    % (escape(code), escape(text)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="text/xml; charset=utf-8", reason=None):
        self.send_response(code, reason)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, value):
        self.send(200, json.dumps(value).encode("utf-8"), "application/json")

    def do_GET(self):
        self.control(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/_control/"):
            return self.control(body)
        if not self.path.endswith(PATH):
            return self.send(404, b"Not found", "text/plain")
        action = self.headers.get("SOAPAction", "")
        content_type = self.headers.get("Content-Type", "")
        match = ACTION.match(action)
        operation = match.group(1) if match else None
        record = {"operation": operation, "soapAction": action, "contentType": content_type,
                  "body": base64.b64encode(body).decode("ascii"), "error": None}
        with PORTAL.lock:
            PORTAL.requests.append(record)
            try:
                if operation not in REQUESTS:
                    raise Rejected("unknown or unquoted SOAPAction %r" % action)
                if content_type.replace(" ", "").lower() != "text/xml;charset=utf-8":
                    raise Rejected("Content-Type must be text/xml; charset=utf-8, not %r" % content_type)
                args = parse_request(body, operation)
            except Rejected as e:
                record["error"] = str(e)
                return self.send(500, fault_envelope("Emulator rejected the request: %s" % e, "s:Client"))
            behaviour = PORTAL.script.get("operations", {}).get(operation, {})
        if "delay" in behaviour:
            time.sleep(behaviour["delay"])
        if "http" in behaviour:
            code, text = behaviour["http"]
            return self.send(code, text.encode("utf-8"), "text/plain", reason=text)
        if "fault" in behaviour:
            return self.send(500, fault_envelope(behaviour["fault"], behaviour.get("faultCode", "s:Server")))
        if "raw" in behaviour:
            raw = ('<%sResponse xmlns="%s" xmlns:i="%s" xmlns:a="%s" xmlns:b="%s" xmlns:c="%s">%s</%sResponse>'
                   % (operation, SVC, XSI, CON, ARR, ENUM, behaviour["raw"], operation))
            return self.send(200, envelope(raw))
        with PORTAL.lock:
            try:
                inner = PORTAL.answer(operation, args)
            except Fault as f:
                return self.send(500, fault_envelope(f.text, f.code))
        self.send(200, envelope('<%sResponse xmlns="%s">%s</%sResponse>' % (operation, SVC, inner, operation)))

    def control(self, body):
        with PORTAL.lock:
            parts = self.path.strip("/").split("/")
            if parts[:2] == ["_control", "script"] and self.command == "POST":
                PORTAL.script = json.loads(body.decode("utf-8") or "{}", strict=False)
                PORTAL.requests.clear()
                PORTAL.uploads.clear()
            elif parts[:2] == ["_control", "reset"]:
                PORTAL.requests.clear()
                PORTAL.uploads.clear()
            elif parts == ["_control", "requests"]:
                return self.send_json(PORTAL.requests)
            elif parts == ["_control", "uploads"]:
                return self.send_json(PORTAL.uploads)
            elif len(parts) == 3 and parts[1] in ("request", "upload") and parts[2].isdigit():
                records = PORTAL.requests if parts[1] == "request" else PORTAL.uploads
                index = int(parts[2])
                if index >= len(records):
                    return self.send(404, b"", "text/plain")
                raw = records[index]["body" if parts[1] == "request" else "data"] or ""
                return self.send(200, base64.b64decode(raw), "application/octet-stream")
            else:
                return self.send(404, b"", "text/plain")
        self.send_json({"ok": True})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    if "--script" in sys.argv:
        with open(sys.argv[sys.argv.index("--script") + 1], encoding="utf-8") as f:
            PORTAL.script = json.load(f, strict=False)
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
