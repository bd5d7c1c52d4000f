#!/usr/bin/python3
"""Writes the XML test corpus: real-world shaped documents that must round-trip (corpus/) and
hostile inputs that must be refused with a parse error (hostile/), each with its row in
hostile.cases naming the error. Run from this folder."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

SERVICE_DOC = '''<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:oa="http://www.openapplications.org/oagis/9" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" xmlns:xades="http://uri.etsi.org/01903/v1.3.2#">
  <oa:ApplicationArea>
    <oa:Sender><oa:LogicalID>Şirket Ünvanı Çalışma Ğİıöü</oa:LogicalID></oa:Sender>
    <oa:Signature>
      <ds:Signature Id="Sig-1">
        <ds:SignedInfo>
          <ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments"/>
          <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
          <ds:Reference URI="">
            <ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>
            <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
            <ds:DigestValue>3q2+7w==</ds:DigestValue>
          </ds:Reference>
        </ds:SignedInfo>
        <ds:SignatureValue Id="SigValue-1">
AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
</ds:SignatureValue>
        <ds:Object><xades:QualifyingProperties Target="#Sig-1"><xades:SignedProperties Id="SP-1"><xades:SigningTime>2024-03-05T07:08:09.010Z</xades:SigningTime></xades:SignedProperties></xades:QualifyingProperties></ds:Object>
      </ds:Signature>
    </oa:Signature>
  </oa:ApplicationArea>
  <Amount currencyID="TRY">1250.00</Amount>
</Invoice>
'''

MIXED = '''<?xml version='1.0'?>
<?xml-stylesheet type="text/xsl" href="style.xsl"?>
<!-- leading comment -->
<root xmlns:a="urn:a" a:attr='single "quoted"' plain="x &amp; y &lt; z &gt; w" tab="a&#9;b&#10;c&#xD;d">
  <a:child xmlns="urn:default">
    <inner>text &amp; more &#x1F600; &#233; &#xE9;</inner>
    <b:other xmlns:b="urn:b" b:x="1" x="2"/>
    <reset xmlns=""><deep>no namespace</deep></reset>
  </a:child>
  <![CDATA[raw <markup> & ]] stays]]>
  <?pi-target some data ??>
  <empty></empty><selfclosed/>
  <ws>   </ws>
  <lines>line1
line2	tabbed</lines>
  <quote>'single' "double" ></quote>
</root>
<!-- trailing comment -->
'''

NAMESPACES = '''<doc xmlns="urn:one" xmlns:p="urn:two">
  <p:x p:attr="v" attr="w"><y xmlns:p="urn:three" p:attr="shadowed"/></p:x>
  <z xmlns="urn:four"><p:q/></z>
  <xml-attrs xml:lang="tr" xml:space="preserve"> k </xml-attrs>
</doc>
'''

TURKISH = '''<?xml version="1.0" encoding="ISO-8859-9"?>
<metin dil="tr">Çığ ölü şüphe ĞİŞ çağdaş ıslık</metin>
'''

def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

# Constructs next to the not-well-formed ones of hostile/: each is allowed.
NEAR_MISSES = """<?xml version="1.1"?>
<?xmlfoo data?>
<r a="1"\tb='2'
   c3.d-e\u00b7f="x > y ]]> z">
  <?pi?><?pi-2 more data?>
  <t>]] ]] &gt; ]]]</t>
  <!-- - single - hyphens - -->
  <!---->
  <_u x="&lt;&#60;&#x3C;"/>
</r>
"""

def main():
    write("corpus/service.xml", b"\xef\xbb\xbf" + SERVICE_DOC.encode("utf-8"))
    write("corpus/service-nobom.xml", SERVICE_DOC.encode("utf-8"))
    write("corpus/mixed.xml", MIXED.encode("utf-8"))
    write("corpus/mixed-crlf.xml", MIXED.replace("\n", "\r\n").encode("utf-8"))
    write("corpus/namespaces.xml", NAMESPACES.encode("utf-8"))
    write("corpus/turkish-8859-9.xml", TURKISH.encode("iso-8859-9"))
    write("corpus/near-misses.xml", NEAR_MISSES.encode("utf-8"))
    utf16 = SERVICE_DOC.replace('encoding="UTF-8"', 'encoding="UTF-16"')
    write("corpus/service-utf16le.xml", b"\xff\xfe" + utf16.encode("utf-16-le"))
    write("corpus/service-utf16be.xml", b"\xfe\xff" + utf16.encode("utf-16-be"))

    hostile = {
        "truncated.xml": SERVICE_DOC[: len(SERVICE_DOC) // 2].encode("utf-8"),
        "truncated-in-tag.xml": b"<a><b x='1'",
        "duplicate-attr.xml": b'<a x="1" x="2"/>',
        "duplicate-expanded-attr.xml": b'<a xmlns:p="urn:u" xmlns:q="urn:u" p:x="1" q:x="2"/>',
        "bad-utf8-overlong.xml": b"<a>\xc0\xaf</a>",
        "bad-utf8-stray.xml": b"<a>\x80</a>",
        "bad-utf8-surrogate.xml": b"<a>\xed\xa0\x80</a>",
        "bad-utf8-above-max.xml": b"<a>\xf4\x90\x80\x80</a>",
        "encoding-conflict.xml": b'\xef\xbb\xbf<?xml version="1.0" encoding="UTF-16"?><a/>',
        "encoding-unknown.xml": b'<?xml version="1.0" encoding="x-no-such"?><a/>',
        "unterminated-comment.xml": b"<a><!-- never closed</a>",
        "unterminated-cdata.xml": b"<a><![CDATA[never closed</a>",
        "unterminated-pi.xml": b"<a><?pi never closed</a>",
        "bad-charref.xml": b"<a>&#xD800;</a>",
        "charref-too-big.xml": b"<a>&#x110000;</a>",
        "undefined-entity.xml": b"<a>&nbsp;</a>",
        "two-roots.xml": b"<a/><b/>",
        "no-root.xml": b"<!-- nothing -->",
        "mismatch.xml": b"<a><b></a></b>",
        "control-char.xml": b"<a>\x01</a>",
        "attrs-without-blank.xml": b'<a x="1"y="2"/>',
        "lt-in-attr.xml": b'<a x="1<2"/>',
        "cdata-end-in-text.xml": b"<a>x]]>y</a>",
        "pi-target-run-on.xml": b"<a><?pi# data?></a>",
        "pi-target-reserved.xml": b"<a><?XmL data?></a>",
        "name-starts-with-digit.xml": b"<1a/>",
        "name-starts-with-middle-dot.xml": b"<a \xc2\xb7b='1'/>",
        "double-hyphen-in-comment.xml": b"<a><!-- a -- b --></a>",
        "comment-ends-with-hyphen.xml": b"<a><!-- a ---></a>",
        "version-2.xml": b'<?xml version="2.0"?><a/>',
        "undeclared-element-prefix.xml": b"<r><a:x/></r>",
        "undeclared-attribute-prefix.xml": b'<r a:x="1"/>',
        "undeclared-default-attribute-prefix.xml": b'<!DOCTYPE r [<!ATTLIST r a:x CDATA "1">]><r/>',
        "empty-prefixed-declaration.xml": b'<r xmlns:p=""/>',
        "prefix-taken-back.xml": b'<?xml version="1.1"?><r xmlns:p="urn:p"><x xmlns:p=""><p:y/></x></r>',
        "xml-id-not-a-name.xml": b'<r xml:id="b/"/>',
        # Attributes the document type gives by default, which break a rule a written one keeps.
        "default-empty-prefixed-declaration.xml": b'<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA "">]><r/>',
        "default-declares-xmlns.xml": b'<!DOCTYPE r [<!ATTLIST r xmlns:xmlns CDATA "urn:x">]><r/>',
        "default-binds-xmlns-namespace.xml":
            b'<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA "http://www.w3.org/2000/xmlns/">]><r/>',
        "two-defaults-one-expanded-name.xml":
            b'<!DOCTYPE r [<!ATTLIST r p:x CDATA "1" q:x CDATA "2">]><r xmlns:p="urn:a" xmlns:q="urn:a"/>',
        "default-and-written-one-expanded-name.xml":
            b'<!DOCTYPE r [<!ATTLIST r p:x CDATA "1">]><r xmlns:p="urn:a" xmlns:q="urn:a" q:x="2"/>',
        # The same beside many written attributes.
        "many-attributes-default-and-written-one-expanded-name.xml":
            b'<!DOCTYPE r [<!ATTLIST r p:x CDATA "1">]><r xmlns:p="urn:a" xmlns:q="urn:a" a="1" b="1" c="1" d="1" '
            b'e="1" f="1" g="1" q:x="2"/>',
        "many-attributes-two-defaults-one-expanded-name.xml":
            b'<!DOCTYPE r [<!ATTLIST r p:x CDATA "1" a CDATA "1" q:x CDATA "2">]><r xmlns:p="urn:a" xmlns:q="urn:a" '
            b'b="1" c="1" d="1" e="1" f="1" g="1" h="1"/>',
        "default-xml-id-not-a-name.xml": b'<!DOCTYPE r [<!ATTLIST r xml:id ID "b/">]><r/>',
    }
    for name, data in hostile.items():
        write("hostile/" + name, data)

if __name__ == "__main__":
    main()
