#!/usr/bin/python3
"""The emulator against python3-zeep and the WSDL: zeep's requests are accepted and its answers
read back; requests that break the service's rules are refused; the request checker passes zeep's
own requests and catches a changed one."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import zeep

HERE = os.path.dirname(os.path.abspath(__file__))
LOGIN = {"userName": "user", "passWord": "secret"}


class EmulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "portal_emulator.py")],
                                       stdout=subprocess.PIPE, text=True)
        port = int(cls.process.stdout.readline().split()[1])
        cls.base = "http://127.0.0.1:%d" % port
        cls.client = zeep.Client(os.path.join(HERE, "UserAccountService.wsdl"))
        cls.service = cls.client.create_service("{http://tempuri.org/}BasicHttpBinding_IUserAccountService",
                                                cls.base + "/useraccountservice.svc")

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait()

    def control(self, path, data=None):
        request = urllib.request.Request(self.base + "/_control/" + path, data=data,
                                         method="POST" if data is not None else "GET")
        with urllib.request.urlopen(request) as response:
            return response.read()

    def script(self, value):
        self.control("script", json.dumps(value).encode("utf-8"))

    def post(self, body, action, content_type="text/xml; charset=utf-8"):
        request = urllib.request.Request(self.base + "/useraccountservice.svc", data=body, method="POST",
                                         headers={"Content-Type": content_type, "SOAPAction": action})
        try:
            with urllib.request.urlopen(request) as response:
                return response.status, response.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8")

    def test_every_operation_round_trips_through_zeep(self):
        document = "<doc>ç</doc>".encode("utf-8")
        self.script({
            "services": [["EBOOKPROCESS", "Defter ğüşİ"], ["PROCESS", "e-Fatura & <x>"]],
            "documents": {"EBOOKPROCESS": base64.b64encode(document).decode()},
            "titleValidation": {"resultCode": -1, "resultMsg": "Ünvan farklı", "outputList": ["a", "b"]},
            "titleUpdate": {"resultCode": 1, "resultMsg": "ok"},
            "accountData": {"data": base64.b64encode(b"acc").decode(), "signProcType": "CANCEL"},
        })
        services = self.service.GetUserAccountServicesList(login=LOGIN)
        self.assertEqual([(s.Key, s.Value) for s in services],
                         [("EBOOKPROCESS", "Defter ğüşİ"), ("PROCESS", "e-Fatura & <x>")])
        data = self.service.GetUserAccountServiceData(login=LOGIN, procType="EBOOKPROCESS")
        self.assertEqual(data.binaryData.Value, document)
        title = self.service.UserTitleValidation(login=LOGIN, vknTckn="1234567890", title="ACME")
        self.assertEqual((title.resultCode, title.resultMsg, title.outputList.string), (-1, "Ünvan farklı", ["a", "b"]))
        update = self.service.UpdateUserTitle(login=LOGIN, vknTckn="1", title="t")
        self.assertEqual(update.resultCode, 1)
        account = self.service.GetUserAccountDataEx(login=LOGIN)
        self.assertEqual((account.userData.binaryData.Value, account.signProcType), (b"acc", "CANCEL"))
        self.service.UpdateUserAccountServiceData(login=LOGIN, userData={"binaryData": {"Value": b"signed"}},
                                                  procType="PROCESS")
        uploads = json.loads(self.control("uploads"))
        self.assertEqual([(u["procType"], base64.b64decode(u["data"])) for u in uploads], [("PROCESS", b"signed")])
        self.assertEqual(self.control("upload/0"), b"signed")
        self.assertTrue(all(r["error"] is None for r in json.loads(self.control("requests"))))

    def test_scripted_faults_and_missing_parts(self):
        self.script({"services": None, "titleValidation": None, "documents": {"PROCESS": {"fault": "Belge yok"}},
                     "uploadFaults": {"PROCESS": "Reddedildi"}})
        self.assertIsNone(self.service.GetUserAccountServicesList(login=LOGIN))
        self.assertIsNone(self.service.UserTitleValidation(login=LOGIN, vknTckn="1", title="t"))
        for call, text in [(lambda: self.service.GetUserAccountServiceData(login=LOGIN, procType="PROCESS"), "Belge yok"),
                           (lambda: self.service.UpdateUserAccountServiceData(login=LOGIN, procType="PROCESS"),
                            "Reddedildi"),
                           (lambda: self.service.GetUserAccountServicesList(login={"userName": "user", "passWord": "x"}),
                            "Invalid web service user name or password")]:
            with self.assertRaises(zeep.exceptions.Fault) as raised:
                call()
            self.assertEqual(raised.exception.message, text)

    def test_rule_breaking_requests_are_refused(self):
        self.script({"documents": {"PROCESS": ""}})
        good = self.client.create_message(self.client.service, "GetUserAccountServiceData", login=LOGIN,
                                          procType="PROCESS")
        from lxml import etree
        text = etree.tostring(good).decode()
        action = '"http://tempuri.org/IUserAccountService/GetUserAccountServiceData"'
        self.assertEqual(self.post(text.encode(), action)[0], 200)
        swapped = text.replace("<ns0:procType>PROCESS</ns0:procType>", "")
        swapped = swapped.replace("<ns0:login>", "<ns0:procType>PROCESS</ns0:procType><ns0:login>")
        cases = {
            "members out of order": (swapped, action, None),
            "wrong member namespace": (text.replace("ns0:procType", "ns1:procType").replace(
                "<ns1:procType>", '<ns1:procType xmlns:ns1="urn:other">'), action, None),
            "unquoted SOAPAction": (text, action.strip('"'), None),
            "SOAPAction of another operation": (text, action.replace("GetUserAccountServiceData", "UpdateUserTitle"), None),
            "unknown service kind": (text.replace(">PROCESS<", ">PROCESSX<"), action, None),
            "SOAP 1.2 envelope": (text.replace("http://schemas.xmlsoap.org/soap/envelope/",
                                               "http://www.w3.org/2003/05/soap-envelope"), action, None),
            "unknown member": (text.replace("</ns0:GetUserAccountServiceData>", "<ns0:extra/></ns0:GetUserAccountServiceData>"),
                               action, None),
            "wrong content type": (text, action, "application/soap+xml; charset=utf-8"),
        }
        for name, (body, soap_action, content_type) in cases.items():
            with self.subTest(name):
                status, answer = self.post(body.encode(), soap_action, content_type or "text/xml; charset=utf-8")
                self.assertEqual(status, 500)
                self.assertIn("Emulator rejected the request", answer)

    def test_scripted_http_error_delay_and_raw_answer(self):
        self.script({"operations": {"UpdateUserTitle": {"http": [503, "Service Unavailable"]},
                                    "UserTitleValidation": {"raw": "<UserTitleValidationResult>"
                                                                   "<a:resultCode>7</a:resultCode>"
                                                                   "</UserTitleValidationResult>"}}})
        with self.assertRaises(zeep.exceptions.TransportError) as raised:
            self.service.UpdateUserTitle(login=LOGIN, vknTckn="1", title="t")
        self.assertEqual(raised.exception.status_code, 503)
        self.assertEqual(self.service.UserTitleValidation(login=LOGIN, vknTckn="1", title="t").resultCode, 7)

    def test_request_checker_accepts_zeep_and_catches_a_change(self):
        self.script({"documents": {"EBOOKPROCESS": ""}})
        args = {"login": LOGIN, "procType": "EBOOKPROCESS"}
        self.service.GetUserAccountServiceData(**args)
        requests = json.loads(self.control("requests"))
        changed = json.loads(json.dumps(requests))
        changed[0]["body"] = base64.b64encode(
            base64.b64decode(changed[0]["body"]).replace(b">secret<", b">Secret<")).decode()
        for recorded, expected in [(requests, 0), (changed, 1)]:
            with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                json.dump({"cases": [{"operation": "GetUserAccountServiceData", "args": args}],
                           "requests": recorded}, f)
                f.flush()
                check = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "zeep_request_check.py"), f.name],
                                       stdout=subprocess.PIPE, text=True)
                self.assertEqual(check.returncode, expected, check.stdout)


if __name__ == "__main__":
    unittest.main()
