#!/usr/bin/python3
# Prints, one "name=value" line each, what libxml2 (through lxml) reads from the counter-signature
# with the given Id in a signed service document: its SignatureValue, the CertDigest value and
# algorithm, the IssuerSerial's serial number, the names of its direct children in order, the
# name of its parent, the URI of its counter reference, and the Id of the signature whose own
# qualifying properties hold it with that signature's own SignatureValue Id. (Its canonical SignedInfo comes from xmlsec1: lxml canonicalizes a subtree
# as a document of its own, without the xml: attributes it inherits.)
import sys

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
XADES = "http://uri.etsi.org/01903/v1.3.2#"
NS = {"ds": DS, "xades": XADES}

path, signature_id = sys.argv[1], sys.argv[2]
parser = etree.XMLParser(resolve_entities=False, no_network=True, remove_blank_text=False)
root = etree.parse(path, parser).getroot()
found = root.xpath("//ds:Signature[@Id=$id]", namespaces=NS, id=signature_id)
if len(found) != 1:
    sys.exit("expected one ds:Signature with Id %s, found %d" % (signature_id, len(found)))
signature = found[0]
value = "".join(signature.find("ds:SignatureValue", NS).itertext()).split()
cert = signature.find(".//xades:SigningCertificate/xades:Cert", NS)
print("signaturevalue=" + "".join(value))
print("certdigest=" + cert.find("xades:CertDigest/ds:DigestValue", NS).text.strip())
print("certdigestmethod=" + cert.find("xades:CertDigest/ds:DigestMethod", NS).get("Algorithm"))
print("serial=" + cert.find("xades:IssuerSerial/ds:X509SerialNumber", NS).text.strip())
print("children=" + " ".join(etree.QName(c).localname for c in signature if isinstance(c.tag, str)))
print("parent=" + etree.QName(signature.getparent()).localname)
print("counterreference=" + "".join(signature.xpath(
    "ds:SignedInfo/ds:Reference[@Type='http://uri.etsi.org/01903#CountersignedSignature']/@URI", namespaces=NS)))
# CounterSignature < UnsignedSignatureProperties < UnsignedProperties < QualifyingProperties <
# Object < Signature: the signature counter-signed, as the schema places it.
holder = signature
for name in ("{%s}CounterSignature" % XADES, "{%s}UnsignedSignatureProperties" % XADES,
             "{%s}UnsignedProperties" % XADES, "{%s}QualifyingProperties" % XADES, "{%s}Object" % DS,
             "{%s}Signature" % DS):
    holder = holder.getparent() if holder is not None else None
    if holder is None or holder.tag != name:
        holder = None
if holder is None:
    print("countersigned=")
    print("countersignedvalue=")
else:
    print("countersigned=" + (holder.get("Id") or ""))
    print("countersignedvalue=" + "".join(holder.xpath("ds:SignatureValue/@Id", namespaces=NS)))
