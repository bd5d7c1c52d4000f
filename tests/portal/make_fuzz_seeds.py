#!/usr/bin/python3
"""Writes the seeds of fuzz_soap_response: the portal emulator's answers to each operation (plain,
scripted, raw and faults, as the SOAP tests script them) and the envelopes of tests/soap.

Usage: tests/portal/make_fuzz_seeds.py   (from the repository root; replaces the seed folder)
"""
import os
import shutil
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "fuzz", "corpus", "fuzz_soap_response")
SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
SVC = "http://tempuri.org/"
CON = "http://schemas.datacontract.org/2004/07/vOrudovUzeReziriz"
LOGIN = '<login xmlns:a="%s"><a:passWord>secret</a:passWord><a:userName>user</a:userName></login>' % CON
BAD_LOGIN = '<login xmlns:a="%s"><a:passWord>wrong</a:passWord><a:userName>user</a:userName></login>' % CON

# (seed name, emulator script, operation, members after the login)
CALLS = [
    ("list", '{"services": [["EBOOKPROCESS", "e-Defter \\u015e\\u0130\\u011f\\u00fc\\u00f6\\u00e7"],'
             ' ["NONE", ""], ["NEWGENERATIONOKCCANCEL", "a & b"]]}', "GetUserAccountServicesList", ""),
    ("list-empty", '{"services": []}', "GetUserAccountServicesList", ""),
    ("list-missing", '{"services": null}', "GetUserAccountServicesList", ""),
    ("list-nil", '{"services": "nil"}', "GetUserAccountServicesList", ""),
    ("list-unknown-elements", r'''{"operations": {"GetUserAccountServicesList": {"raw": "<before>x</before>
        <procTypesList><b:Unknown/><b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Extra>q</b:Extra>
        <b:Key>CANCEL</b:Key><b:Value i:nil=\"true\"/></b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs>
        </procTypesList><after/>"}}}''', "GetUserAccountServicesList", ""),
    ("list-unknown-kind", r'''{"operations": {"GetUserAccountServicesList": {"raw": "<procTypesList>
        <b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Key>FUTUREKIND</b:Key><b:Value>x</b:Value>
        </b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs></procTypesList>"}}}''',
     "GetUserAccountServicesList", ""),
    ("login-fault", '{"loginFault": "Kullan\\u0131c\\u0131 ad\\u0131 veya \\u015fifre hatal\\u0131"}',
     "GetUserAccountServicesList", None),
    ("document", '{"documents": {"EARCHIVEPROCESS": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}',
     "GetUserAccountServiceData", "<procType>EARCHIVEPROCESS</procType>"),
    ("document-empty", '{"documents": {"PROCESS": ""}}', "GetUserAccountServiceData",
     "<procType>PROCESS</procType>"),
    ("document-fault", '{"documents": {}}', "GetUserAccountServiceData", "<procType>EBOOKPROCESS</procType>"),
    ("document-bad-base64", r'''{"operations": {"GetUserAccountServiceData": {"raw":
        "<userData><a:binaryData><a:Value>@@@@</a:Value></a:binaryData></userData>"}}}''',
     "GetUserAccountServiceData", "<procType>EBOOKPROCESS</procType>"),
    ("account", '{"accountData": {"data": "YWJj", "signProcType": "EBOOKPROCESS"}}', "GetUserAccountDataEx", ""),
    ("upload", '{}', "UpdateUserAccountServiceData", "<procType>EBOOKPROCESS</procType>"),
    ("upload-fault", '{"uploadFaults": {"EBOOKPROCESS": "Belge reddedildi: imza ge\\u00e7ersiz"}}',
     "UpdateUserAccountServiceData", "<procType>EBOOKPROCESS</procType>"),
    ("account-update", '{}', "UpdateUserAccountDataEx", ""),
    ("title", '{"titleValidation": {"resultCode": -1, "resultMsg": "\\u00dcnvan farkl\\u0131. G\\u00fcncellensin mi?",'
              ' "outputList": ["x", "y & z"]}}', "UserTitleValidation", ""),
    ("title-missing", '{"titleValidation": null}', "UserTitleValidation", ""),
    ("title-nil-members", r'''{"operations": {"UserTitleValidation": {"raw": "<UserTitleValidationResult>
        <a:outputList><b:string>x</b:string><b:string i:nil=\"true\"/><a:string>wrong namespace</a:string>
        </a:outputList><a:futureField>1</a:futureField><a:resultCode i:nil=\"true\"/><a:resultMsg>m</a:resultMsg>
        <resultCode>5</resultCode></UserTitleValidationResult>"}}}''', "UserTitleValidation", ""),
    ("title-int-min", r'''{"operations": {"UserTitleValidation": {"raw":
        "<UserTitleValidationResult><a:resultCode> -2147483648 </a:resultCode></UserTitleValidationResult>"}}}''',
     "UserTitleValidation", ""),
    ("title-update", '{"titleUpdate": {"resultCode": 3, "resultMsg": "G\\u00fcncellendi"}}', "UpdateUserTitle", ""),
    ("server-fault", '{"operations": {"UpdateUserTitle": {"fault": "Oturum ge\\u00e7ersiz", "faultCode": "s:Server"}}}',
     "UpdateUserTitle", ""),
]

# The envelopes tests/soap reads beside the emulator's.
ENVELOPES = {
    "envelope-header-fault.xml": '<s:Envelope xmlns:s="%s"><s:Header><h xmlns="urn:h"/></s:Header><s:Body>'
                                 '<s:Fault><faultcode>s:Client</faultcode><faultstring xml:lang="tr-TR">\u015eifre '
                                 'hatal\u0131</faultstring><detail><x xmlns="urn:x">y</x></detail></s:Fault>'
                                 '</s:Body></s:Envelope>' % SOAP,
    "envelope-nil-text.xml": '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="%s"><s:Body>'
                             '<R xmlns="urn:svc" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">'
                             '<a i:nil="true"/><b i:nil="1"/><c i:nil="false">v</c>'
                             '<d>x &amp; &#231;&#x11F; <![CDATA[<raw>]]></d>'
                             '<e><f>1</f><unknown xmlns="urn:other">z</unknown></e></R></s:Body></s:Envelope>' % SOAP,
    "envelope-references.xml": '<s:Envelope xmlns:s="%s"><s:Body><R xmlns="urn:&quot;svc&#9;"><t>line&#13;\r\nnext'
                               '&#xD;&#10;&#x9;</t><a:u xmlns:a="urn:a">&lt;&gt;&amp;&apos;</a:u></R></s:Body>'
                               '</s:Envelope>' % SOAP,
    "envelope-undeclared-prefix.xml": '<s:Envelope xmlns:s="%s"><s:Body><R xmlns="urn:svc"><a:resultCode>1'
                                      '</a:resultCode></R></s:Body></s:Envelope>' % SOAP,
    "envelope-soap12.xml": '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><R/></e:Body>'
                           '</e:Envelope>',
}


def request(operation, members):
    login = BAD_LOGIN if members is None else LOGIN
    body = '<s:Envelope xmlns:s="%s"><s:Body><%s xmlns="%s">%s%s</%s></s:Body></s:Envelope>' % (
        SOAP, operation, SVC, login, members or "", operation)
    return body.encode("utf-8")


def post(url, data, headers):
    req = urllib.request.Request(url, data=data, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(req) as answer:
            return answer.read()
    except urllib.error.HTTPError as error:  # faults come with status 500
        return error.read()


def main():
    emulator = subprocess.Popen([sys.executable, os.path.join(HERE, "portal_emulator.py")], stdout=subprocess.PIPE,
                                text=True)
    try:
        port = int(emulator.stdout.readline().split()[1])
        base = "http://127.0.0.1:%d" % port
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        for name, script, operation, members in CALLS:
            post(base + "/_control/script", script.encode("utf-8"), {"Content-Type": "application/json"})
            answer = post(base + "/useraccountservice.svc", request(operation, members),
                          {"Content-Type": "text/xml; charset=utf-8",
                           "SOAPAction": '"http://tempuri.org/IUserAccountService/%s"' % operation})
            with open(os.path.join(OUT, name + ".xml"), "wb") as seed:
                seed.write(answer)
        for name, text in ENVELOPES.items():
            with open(os.path.join(OUT, name), "wb") as seed:
                seed.write(text.encode("utf-8"))
    finally:
        emulator.terminate()
        emulator.wait()


if __name__ == "__main__":
    main()
