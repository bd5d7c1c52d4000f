/*
 * Exercises the in-memory XML tree: finding nodes, editing, positions, attribute lists, namespaces
 * and prefixes, cloning, text and ownership. Trees come from parsed markup or from the document's
 * factory methods, are edited through node calls, and are then checked by reading nodes back or by
 * comparing the saved text, which also shows that a refused edit changed nothing. Nodes belong to
 * the document that made them, and one that already has a parent or owner must be taken out before
 * it is placed elsewhere or freed. Refusals are checked through CodeOf, which pins the exception
 * class together with its error code.
 */
#include <gtest/gtest.h>

#include "XmlTestUtil.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLDefs.h"

namespace selvaro {
namespace {

using xmltest::Load;
using xmltest::Save;
using xmltest::SaveBody;

constexpr char16_t kDS[] = u"http://www.w3.org/2000/09/xmldsig#";

// Runs f and returns the code carried by an exception of type E, or -1 when f returns normally, so
// a call that should have been refused shows up as -1 against the expected code. An exception of
// an unrelated type is not caught here and fails the test, which is why naming E checks the class
// as well.
template <class E>
int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.ErrorCode();
  }
  return -1;
}

// Collects names by following the sibling links, so the order it reports is that of the chain
// itself and not of any index.
std::vector<UString> ChildNames(TElXMLDOMNode* n) {
  std::vector<UString> r;
  for (TElXMLDOMNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) r.push_back(c->GetNodeName());
  return r;
}

// The name is compared as written, prefix included. x:Signature is bound to the same namespace as
// oa:Signature and comes first in the document, yet it must not be found.
TEST(XMLDom, FindNodeMatchesTheQualifiedNameInDocumentOrder) {
  auto doc = Load(
      "<r xmlns:oa='urn:oa' xmlns:x='urn:oa'><oa:ApplicationArea><x:Signature n='0'/><k><oa:Signature n='1'/></k>"
      "</oa:ApplicationArea><oa:Signature n='2'/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  auto* area = r->FindNode(u"oa:ApplicationArea");
  ASSERT_NE(area, nullptr);
  // With true the whole subtree is searched in document order, so the signature nested under k
  // (n='1') comes before the one that is a direct child of r (n='2').
  auto* sig = static_cast<TElXMLDOMElement*>(r->FindNode(u"oa:Signature", true));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->GetAttribute(u"n"), u"1");
  // Without the flag only direct children are looked at, which leaves n='2' as the sole candidate.
  EXPECT_EQ(static_cast<TElXMLDOMElement*>(r->FindNode(u"oa:Signature"))->GetAttribute(u"n"), u"2");
  EXPECT_EQ(area->FindNode(u"oa:ApplicationArea", true), nullptr);  // never the node itself
  EXPECT_EQ(r->FindNode(u"#text", true), nullptr);
}

TEST(XMLDom, AttributeLookupsCompareQualifiedNamesExactly) {
  auto doc = Load("<a xmlns='urn:d' xmlns:ds='urn:ds' Id='i1' ds:Id='i2' v='a&#x1F600;b&lt;'/>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  // The character reference becomes one code point, held as a surrogate pair in UTF-16, and &lt;
  // is already resolved to a plain character in the value.
  EXPECT_EQ(a->GetAttribute(u"v"), u"a\U0001F600b<");
  EXPECT_EQ(a->GetAttribute(u"Id"), u"i1");
  EXPECT_EQ(a->GetAttribute(u"ds:Id"), u"i2");
  EXPECT_EQ(a->GetAttribute(u"missing"), u"");
  // The default namespace declaration is kept under the name "xmlns:", with an empty local part.
  // Reading "xmlns" therefore gives the same empty string as a missing attribute, and only
  // "xmlns:" gives urn:d.
  EXPECT_EQ(a->GetAttribute(u"xmlns"), u"");
  EXPECT_EQ(a->GetAttribute(u"xmlns:"), u"urn:d");
  EXPECT_EQ(a->GetAttributeNS(u"urn:ds", u"Id"), u"i2");
  // An unknown entity in an attribute read from a document is refused at load; a value built in
  // memory reads back unresolved.
  auto* attr = doc->CreateAttribute(u"w");
  // The value is put together from the three children: the text gives a, the unknown reference
  // stays as &foo; and the predefined lt becomes its character.
  attr->AppendChild(doc->CreateTextNode(u"a"));
  attr->AppendChild(doc->CreateEntityReference(u"foo"));
  attr->AppendChild(doc->CreateEntityReference(u"lt"));
  EXPECT_EQ(attr->GetNodeValue(), u"a&foo;<");
  // The attribute was never given to an element, so it is free and FreeNode accepts it.
  doc->FreeNode(attr);
}

// Works on the tree r > a > b > text. Every call expected to be refused must leave that tree as it
// was, which the saved text near the end confirms.
TEST(XMLDom, TreeEditingChecksComeBeforeAnyChange) {
  TElXMLDOMDocument doc, other;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  TElXMLDOMElement* a = doc.CreateElement(u"a");
  TElXMLDOMElement* b = doc.CreateElement(u"b");
  r->AppendChild(a);
  a->AppendChild(b);
  TElXMLDOMText* t = doc.CreateTextNode(u"t");
  b->AppendChild(t);

  // Putting a below its own child b, or below itself, would close a cycle. Since a also has a
  // parent at this point, getting HIERARCHY and not HIERARCHY_REUSE shows that the cycle is
  // reported in preference to the reuse.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { b->AppendChild(a); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { a->AppendChild(a); }), SB_XML_ERROR_HIERARCHY);
  // No cycle here: b simply still has a as its parent, and a node must be taken out of one place
  // before it is put in another.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { r->AppendChild(b); }), SB_XML_ERROR_HIERARCHY_REUSE);
  TElXMLDOMElement* foreign = other.CreateElement(u"f");
  EXPECT_EQ(CodeOf<EXMLDOMWrongDocument>([&] { r->AppendChild(foreign); }), SB_XML_ERROR_WRONG_DOCUMENT);
  // A text node can hold no children at all, whatever their kind, and this has its own code.
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { t->AppendChild(doc.CreateTextNode(u"x")); }), SB_XML_ERROR_NO_CHILDREN);
  // A document is its own owner: another one is of another document, this one not insertable.
  EXPECT_EQ(CodeOf<EXMLDOMWrongDocument>([&] { r->AppendChild(&other); }), SB_XML_ERROR_WRONG_DOCUMENT);
  EXPECT_EQ(CodeOf<EXMLDOMWrongDocument>([&] { r->InsertBefore(&other, a); }), SB_XML_ERROR_WRONG_DOCUMENT);
  EXPECT_EQ(CodeOf<EXMLDOMNotSupported>([&] { r->AppendChild(&doc); }), SB_XML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CodeOf<EXMLDOMNotSupported>([&] { r->InsertBefore(&doc, a); }), SB_XML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CodeOf<EXMLDOMNotSupported>([&] { r->AppendChild(doc.CreateDocumentFragment()); }),
            SB_XML_ERROR_NOT_SUPPORTED);
  // b is a grandchild of r. RemoveChild takes only a direct child.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { r->RemoveChild(b); }), SB_XML_ERROR_HIERARCHY);

  // InsertBefore may not make a cycle either: a node taken out of its parent and put back
  // below its own descendant.
  TElXMLDOMElement* c = doc.CreateElement(u"c");
  TElXMLDOMElement* d = doc.CreateElement(u"d");
  // Builds c > d > e outside the document tree. The top node c has no parent, so the reuse rule
  // cannot stop it from being inserted below d; only a look at the ancestors of the target can.
  c->AppendChild(d);
  TElXMLDOMElement* e = doc.CreateElement(u"e");
  d->AppendChild(e);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { d->InsertBefore(c, e); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { e->InsertBefore(d, nullptr); }), SB_XML_ERROR_HIERARCHY);
  // The reference node e is a child of d and not of r, so there is no place in r's children that
  // it could mark.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { r->InsertBefore(doc.CreateElement(u"z"), e); }),
            SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(SaveBody(doc), "<r><a><b>t</b></a></r>");
  // c hangs under no parent, which FreeNode requires of the node it is given.
  doc.FreeNode(c);
}

// Each kind of node holds only the kinds of child the DOM allows it: an attribute is never a
// child, an attribute's value is text and entity references, a document has one element and at
// most one document type. Anything else would be read back as the wrong class.
TEST(XMLDom, ChildKindsFollowTheDOM) {
  auto doc = Load("<r x='1'><a/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  auto* a = static_cast<TElXMLDOMElement*>(r->GetFirstChild());
  TElXMLDOMAttr* x = r->GetAttributeNode(u"x");
  // Taken before the refused calls and compared after them, so that a partial change would show.
  const std::string before = Save(*doc);
  // Fixes the exception class for the whole test, leaving only the code to compare.
  auto refused = [&](const std::function<void()>& f) { return CodeOf<EXMLDOMHierarchyRequest>(f); };

  TElXMLDOMAttr* fresh = doc->CreateAttribute(u"y");
  // This attribute has no owner yet, so the refusal is about its kind and gives HIERARCHY. An
  // attribute still held by an element gives HIERARCHY_REUSE, as AnAttributeBelongsToOneElement
  // shows.
  EXPECT_EQ(refused([&] { a->AppendChild(fresh); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { r->InsertBefore(fresh, a); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { doc->AppendChild(fresh); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { fresh->AppendChild(doc->CreateAttribute(u"z")); }), SB_XML_ERROR_HIERARCHY);
  // x already holds the text child made from '1'. Elements, CDATA sections and comments are
  // refused beside it, while an entity reference is accepted further down.
  EXPECT_EQ(refused([&] { x->AppendChild(doc->CreateElement(u"q")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { x->AppendChild(doc->CreateCDATASection(u"c")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { x->InsertBefore(doc->CreateComment(u"c"), x->GetFirstChild()); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { a->AppendChild(doc->CreateDocumentType(u"r")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { a->AppendChild(doc->CreateEntity(u"e")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { a->AppendChild(doc->CreateNotation(u"n")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { doc->AppendChild(doc->CreateCDATASection(u"c")); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(refused([&] { doc->AppendChild(doc->CreateEntityReference(u"amp")); }), SB_XML_ERROR_HIERARCHY);
  // A second document element or type, however it comes.
  TElXMLDOMElement* second = doc->CreateElement(u"s");
  // Written out instead of using CodeOf because the message is checked too, and CodeOf hands back
  // only the code.
  try {
    doc->AppendChild(second);
    ADD_FAILURE();
  } catch (const EXMLDOMHierarchyRequest& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_HIERARCHY);
    EXPECT_STREQ(e.what(), "Node.AppendChild -> the document already has a document element");
  }
  EXPECT_EQ(refused([&] { doc->InsertBefore(second, r); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(Save(*doc), before);  // nothing changed

  // What the DOM allows still goes in.
  x->AppendChild(doc->CreateEntityReference(u"amp"));
  fresh->AppendChild(doc->CreateTextNode(u"2"));
  a->SetAttributeNode(fresh);
  a->AppendChild(doc->CreateCDATASection(u"c"));
  a->AppendChild(doc->CreateEntityReference(u"lt"));
  doc->InsertBefore(doc->CreateComment(u"c"), r);
  doc->InsertBefore(doc->CreateDocumentType(u"r"), doc->GetFirstChild());
  // The document type inserted just above now occupies the single place for one.
  EXPECT_EQ(refused([&] { doc->AppendChild(doc->CreateDocumentType(u"r")); }), SB_XML_ERROR_HIERARCHY);
  // The loaded attribute keeps its single quotes, with the added reference written as &amp;, while
  // the attribute created in memory is written in double quotes.
  EXPECT_EQ(Save(*doc), "<!DOCTYPE r><!--c--><r x='1&amp;'><a y=\"2\"><![CDATA[c]]>&lt;</a></r>");
  // The document element may be replaced by another one.
  doc->ReplaceChild(second, r);
  // The same element was refused by AppendChild and InsertBefore while r was in place.
  // ReplaceChild accepts it because r leaves in the same step, so the document still has one
  // element.
  EXPECT_EQ(doc->GetDocumentElement(), second);
  EXPECT_EQ(Save(*doc), "<!DOCTYPE r><!--c--><s/>");
}

// Follows GetRelativeIndex, which counts from zero, through an insertion, a removal, a replacement
// and an append.
TEST(XMLDom, PositionsFollowInsertionsAndRemovals) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  std::vector<TElXMLDOMElement*> kids;
  // AppendChild returns the node it placed, which lets the list keep direct pointers to the
  // children for the later edits.
  for (auto n : {u"a", u"b", u"c", u"d"}) kids.push_back(static_cast<TElXMLDOMElement*>(r->AppendChild(doc.CreateElement(n))));
  r->InsertBefore(doc.CreateElement(u"x"), kids[1]);
  EXPECT_EQ(ChildNames(r), (std::vector<UString>{u"a", u"x", u"b", u"c", u"d"}));
  // With x in front of it, b moves from 1 to 2.
  EXPECT_EQ(kids[1]->GetRelativeIndex(), 2);
  r->RemoveChild(kids[0]);
  // With a gone the order is x, b, c, d, so d is back at 3.
  EXPECT_EQ(kids[3]->GetRelativeIndex(), 3);
  EXPECT_EQ(r->GetFirstChild()->GetRelativeIndex(), 0);
  TElXMLDOMElement* y = doc.CreateElement(u"y");
  r->ReplaceChild(y, kids[2]);
  EXPECT_EQ(ChildNames(r), (std::vector<UString>{u"x", u"b", u"y", u"d"}));
  // y takes the exact slot of c and moves no neighbour. The list then has four children, so the z
  // appended next gets index 4.
  EXPECT_EQ(y->GetRelativeIndex(), 2);
  EXPECT_EQ(r->AppendChild(doc.CreateElement(u"z"))->GetRelativeIndex(), 4);
}

// Every child's position, asked in the given order, against a count along the chain.
static void ExpectPositions(TElXMLDOMNode* parent, bool backwards) {
  // The chain is gathered first, without asking for any position, so the expected numbers do not
  // depend on the answers under test.
  std::vector<TElXMLDOMNode*> chain;
  for (TElXMLDOMNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling()) chain.push_back(c);
  for (size_t k = 0; k < chain.size(); ++k) {
    // Backwards runs from the last child to the first: with six children, k = 0 asks about child
    // 5.
    size_t i = backwards ? chain.size() - 1 - k : k;
    EXPECT_EQ(chain[i]->GetRelativeIndex(), int32_t(i));
  }
}

// Positions must not depend on which node was asked before. The questions run forwards, backwards
// and across two parents, with edits in between, so that an answer kept from an earlier question
// and not renewed would be caught.
TEST(XMLDom, PositionsHoldWhateverOrderTheyAreAskedIn) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  TElXMLDOMElement* p = static_cast<TElXMLDOMElement*>(r->AppendChild(doc.CreateElement(u"p")));
  TElXMLDOMElement* q = static_cast<TElXMLDOMElement*>(r->AppendChild(doc.CreateElement(u"q")));
  for (int i = 0; i < 6; ++i) {
    p->AppendChild(doc.CreateTextNode(u"t"));
    q->AppendChild(doc.CreateComment(u"c"));
  }
  ExpectPositions(p, false);
  ExpectPositions(p, true);
  // Questions alternating between two parents, and the middle of one after its end.
  EXPECT_EQ(p->GetLastChild()->GetRelativeIndex(), 5);
  EXPECT_EQ(q->GetFirstChild()->GetNextSibling()->GetRelativeIndex(), 1);
  // p was last asked about its end, index 5, and q was asked since; the answer for the third child
  // must still be 2.
  EXPECT_EQ(p->GetFirstChild()->GetNextSibling()->GetNextSibling()->GetRelativeIndex(), 2);
  // Appends after a question, then removals and insertions in the middle.
  p->AppendChild(doc.CreateElement(u"e"));
  // The six text nodes fill 0 to 5, so the new element is at 6 although a position was asked
  // before it was appended.
  EXPECT_EQ(p->GetLastChild()->GetRelativeIndex(), 6);
  // Removes the second child, so everything behind it must move down by one.
  p->RemoveChild(p->GetFirstChild()->GetNextSibling());
  ExpectPositions(p, true);
  p->InsertBefore(doc.CreateElement(u"f"), p->GetFirstChild());
  ExpectPositions(p, false);
  // A parent emptied and filled again, and one destroyed while it was the last one asked.
  EXPECT_EQ(q->GetLastChild()->GetRelativeIndex(), 5);
  // q was asked just before, at index 5. After emptying, the new children must count from 0 again
  // and not carry on from there.
  q->ClearChilds();
  for (int i = 0; i < 3; ++i) q->AppendChild(doc.CreateElement(u"n"));
  ExpectPositions(q, true);
  // q must not be used after this call; s becomes the next parent filled and asked about.
  r->RemoveChild(q);
  TElXMLDOMElement* s = static_cast<TElXMLDOMElement*>(r->AppendChild(doc.CreateElement(u"s")));
  for (int i = 0; i < 4; ++i) s->AppendChild(doc.CreateElement(u"m"));
  ExpectPositions(s, false);
  ExpectPositions(r, true);
}

TEST(XMLDom, AttributePositionsFollowTheirElementsList) {
  auto loaded = Load("<r a='1' b='2' c='3'/>");
  TElXMLDOMDocument& doc = *loaded;
  TElXMLDOMElement* r = doc.GetDocumentElement();
  // Attributes are numbered by their place in the element's list, so removing a moves c from 2 to
  // 1.
  EXPECT_EQ(r->GetAttributeNode(u"c")->GetRelativeIndex(), 2);
  r->RemoveAttribute(u"a");
  EXPECT_EQ(r->GetAttributeNode(u"c")->GetRelativeIndex(), 1);
  TElXMLDOMAttr* b = doc.CreateAttribute(u"b");
  // Setting an attribute whose name is already present swaps it into the same slot and hands back
  // the old one, which the caller then has to place or free.
  TElXMLDOMAttr* old = r->SetAttributeNode(b);
  EXPECT_EQ(b->GetRelativeIndex(), 0);
  // A detached attribute also answers 0, the same as the first one in a list, so the index alone
  // does not tell whether it is attached. The null owner element does.
  EXPECT_EQ(old->GetRelativeIndex(), 0);
  EXPECT_EQ(old->GetOwnerElement(), nullptr);
  doc.FreeNode(old);
  TElXMLDOMAttr* d = doc.CreateAttribute(u"d");
  r->GetAttributes()->SetNamedItem(d);
  // The list is now b, c, d: a map insertion of a new name goes to the end and sets the owner
  // element just as SetAttributeNode does.
  EXPECT_EQ(d->GetRelativeIndex(), 2);
  EXPECT_EQ(d->GetOwnerElement(), r);
  EXPECT_EQ(r->GetAttributeNode(u"c")->GetOwnerElement(), r);
  // An element without attributes answers from an empty list and makes one when asked.
  TElXMLDOMElement* e = doc.CreateElement(u"e");
  EXPECT_FALSE(e->HasAttributes());
  EXPECT_EQ(e->Attributes().GetLength(), 0u);
  EXPECT_EQ(e->GetAttributeNode(u"x"), nullptr);
  // Removing a name that is not there through the element does nothing. The map's RemoveNamedItem
  // throws in the same case.
  e->RemoveAttribute(u"x");
  // d belongs to r, so asking e to remove it returns null and takes nothing away.
  EXPECT_EQ(e->RemoveAttributeNode(d), nullptr);
  EXPECT_EQ(e->GetAttributes()->GetLength(), 0u);
  e->SetAttribute(u"x", u"1");
  EXPECT_TRUE(e->HasAttributes());
  doc.FreeNode(e);
}

// Attribute lists of any length: small ones live in the document's node memory, long ones on
// the heap; growth, removal, replacement, clones, loads and elements destroyed before their
// document keep every list in order.
TEST(XMLDom, AttributeListsOfAnyLengthKeepTheirOrderThroughEdits) {
  for (int count : {1, 4, 5, 33, 48, 49, 64, 65, 300}) {
    SCOPED_TRACE(count);
    auto name = [](int i) { return UString(u"a").append(FromUTF8(std::to_string(i))); };
    std::string markup = "<r>";
    for (int k = 0; k < 2; ++k) {
      markup += "<e";
      // Double quotes are needed here: a loaded attribute keeps its quotes and one made in memory
      // is written with double quotes, and the outer XML of the two elements is compared below.
      for (int i = 0; i < count; ++i) markup += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
      markup += "/>";
    }
    markup += "</r>";
    auto doc = Load(markup);
    auto* loaded = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
    TElXMLDOMElement* built = doc->CreateElement(u"e");
    doc->GetDocumentElement()->AppendChild(built);
    // Gives the built element the same names and values as the loaded one, in the same order, but
    // one call at a time.
    for (int i = 0; i < count; ++i) built->SetAttribute(name(i), FromUTF8(std::to_string(i)));
    for (TElXMLDOMElement* e : {loaded, built}) {
      ASSERT_EQ(e->GetAttributes()->GetLength(), size_t(count));
      for (int i = 0; i < count; ++i) {
        TElXMLDOMAttr* a = e->GetAttributeNode(name(i));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->GetRelativeIndex(), i);
        EXPECT_EQ(e->GetAttributes()->GetItem(size_t(i)), a);
      }
      // A replacement, one out of the middle, and one more at the end.
      TElXMLDOMAttr* replacement = doc->CreateAttribute(name(0));
      // Gives the new first attribute a value of its own, so that the check on item 0 can tell it
      // from the one it replaced.
      replacement->SetNodeValue(u"new");
      TElXMLDOMAttr* old = e->SetAttributeNode(replacement);
      ASSERT_NE(old, nullptr);
      doc->FreeNode(old);
      // With a single attribute there is no middle one to take out, and removing it would discard
      // the replacement just made, so -1 marks that nothing is removed.
      const int removed = count > 1 ? count / 2 : -1;
      if (removed >= 0) e->RemoveAttribute(name(removed));
      e->SetAttribute(u"last", u"x");
      // One removed and one added leave the count unchanged; for count 1 only the addition
      // happens, which gives 2.
      const size_t length = size_t(removed >= 0 ? count : count + 1);
      ASSERT_EQ(e->GetAttributes()->GetLength(), length);
      for (size_t i = 0; i + 1 < length; ++i) {
        // Slots behind the removed attribute hold the name that was one further on. For count 5,
        // a2 is removed: slots 0 to 3 hold a0, a1, a3, a4, and slot 4 holds the attribute named
        // last, which the loop leaves to the check after it.
        const int expected = removed < 0 || int(i) < removed ? int(i) : int(i) + 1;
        EXPECT_EQ(e->GetAttributes()->GetItem(i)->GetNodeName(), name(expected));
        EXPECT_EQ(e->GetAttributes()->GetItem(i)->GetRelativeIndex(), int32_t(i));
      }
      EXPECT_EQ(e->GetAttributes()->GetItem(0)->GetNodeValue(), u"new");
      EXPECT_EQ(e->GetAttributes()->GetItem(length - 1)->GetNodeName(), u"last");
    }
    // Both elements now read the same; a clone in another document does too.
    EXPECT_EQ(loaded->GetOuterXML(), built->GetOuterXML());
    TElXMLDOMDocument other;
    TElXMLDOMNode* clone = other.ImportNode(built, true);
    other.AppendChild(clone);
    EXPECT_EQ(clone->GetOuterXML(), built->GetOuterXML());
    // An element destroyed before its document gives its list back.
    const UString kept = loaded->GetOuterXML();
    // Destroys the built element while the loaded one lives on; the list of the loaded one must
    // read exactly as before.
    doc->GetDocumentElement()->RemoveChild(built);
    EXPECT_EQ(loaded->GetOuterXML(), kept);
  }
}

// Builds 20000 pairs of an element and a text node, with elements alternately named even and odd,
// so the child list has 40000 entries and the odd list 10000.
TEST(XMLDom, NodeListsStayLiveAndIterateInLinearTime) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  for (int i = 0; i < 20000; ++i) {
    r->AppendChild(doc.CreateElement(i % 2 ? u"odd" : u"even"));
    r->AppendChild(doc.CreateTextNode(u" "));
  }
  TElXMLDOMNodeList* all = r->GetChildNodes();
  EXPECT_EQ(all->GetLength(), 40000u);
  auto odd = r->GetElementsByTagName(u"odd");
  EXPECT_EQ(odd->GetLength(), 10000u);
  size_t seen = 0;
  // Calls both GetLength and GetItem on every round. If each call walked the children from the
  // start, the loop would visit hundreds of millions of nodes, so the lists have to remember where
  // they are for this to finish quickly.
  for (size_t i = 0; i < odd->GetLength(); ++i) seen += odd->GetItem(i)->GetLocalName() == u"odd";
  EXPECT_EQ(seen, 10000u);
  // An index past the end of a node list gives null, while a named node map throws for it.
  EXPECT_EQ(odd->GetItem(10000), nullptr);
  // Backwards too, and the list follows edits made between calls.
  EXPECT_EQ(all->GetItem(39999)->GetNodeType(), TEXT_NODE);
  // The last pair made has i = 19999, an odd number, so its element sits at 39998 with its text
  // behind it.
  EXPECT_EQ(all->GetItem(39998)->GetLocalName(), u"odd");
  // Takes out the leading even element. Everything shifts down by one: a text node is now first
  // and the first odd element is at index 1. Both lists were made before this edit and must follow
  // it.
  r->RemoveChild(r->GetFirstChild());
  EXPECT_EQ(all->GetLength(), 39999u);
  EXPECT_EQ(all->GetItem(0)->GetNodeType(), TEXT_NODE);
  EXPECT_EQ(odd->GetItem(0), all->GetItem(1));
  auto ns = r->GetElementsByTagNameNS(u"urn:none", u"*");
  EXPECT_EQ(ns->GetLength(), 0u);
  // A document lists its direct children the same way.
  doc.InsertBefore(doc.CreateComment(u"c"), r);
  EXPECT_EQ(doc.GetElementsByTagName(u"r")->GetLength(), 1u);
  EXPECT_EQ(doc.GetElementsByTagName(u"r")->GetItem(0), r);
  EXPECT_EQ(doc.GetElementsByTagName(u"odd")->GetLength(), 0u);  // direct children only
  // The star counts the comment as well as r, which is why the result is 2 for a document with one
  // element.
  EXPECT_EQ(doc.GetElementsByTagName(u"*")->GetLength(), 2u);
  // An empty namespace matches r, which has none.
  EXPECT_EQ(doc.GetElementsByTagNameNS(u"", u"r")->GetItem(0), r);
  EXPECT_EQ(doc.GetElementsByTagNameNS(u"urn:none", u"r")->GetLength(), 0u);
}

TEST(XMLDom, SetAttributeNSMaintainsTheDefaultNamespace) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* e = doc.CreateElement(u"e");
  doc.AppendChild(e);
  // Setting the default declaration also changes the namespace of the element that carries it, so
  // the two cannot drift apart.
  e->SetAttributeNS(u"", u"xmlns", u"u");
  EXPECT_EQ(e->GetNamespaceURI(), u"u");
  EXPECT_EQ(SaveBody(doc), "<e xmlns=\"u\"/>");
  e->SetAttributeNS(u"", u"xmlns", u"v");
  EXPECT_EQ(e->GetNamespaceURI(), u"v");
  EXPECT_EQ(e->Attributes().GetLength(), 1u);
  // "xmlns:" and "xmlns" name the same declaration when setting, so the second call replaces the
  // first and the list stays at one attribute. Reading differs: GetAttribute finds it only as
  // "xmlns:".
  e->SetAttributeNS(u"", u"xmlns:", u"w");
  e->SetAttribute(u"xmlns", u"x");
  EXPECT_EQ(e->GetNamespaceURI(), u"x");
  EXPECT_EQ(e->Attributes().GetLength(), 1u);
  // A prefix with nothing after the colon is an empty name. The trailing colon is accepted only
  // for the default declaration, as above.
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { e->SetAttributeNS(u"", u"p:", u"x"); }), SB_XML_ERROR_EMPTY_NAME);
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { e->SetAttribute(u"", u"x"); }), SB_XML_ERROR_EMPTY_NAME);
  e->SetAttribute(u"a", u"1");
  e->SetAttribute(u"a", u"2");
  EXPECT_EQ(e->GetAttribute(u"a"), u"2");
  e->RemoveAttribute(u"a");
  EXPECT_FALSE(e->HasAttribute(u"a"));
}

// Uses two parents for the same namespace: d declares it as the default, n binds it to the prefix
// ds. What happens to the name of an appended element depends on which one receives it.
TEST(XMLDom, PrefixesFollowTheDeclarationsWhereAnElementIsAttached) {
  auto doc = Load(std::string("<r><d xmlns='") + "http://www.w3.org/2000/09/xmldsig#" +
                  "'/><n xmlns:ds='http://www.w3.org/2000/09/xmldsig#'/></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  auto* d = static_cast<TElXMLDOMElement*>(r->GetFirstChild());
  auto* n = static_cast<TElXMLDOMElement*>(r->GetLastChild());

  // n binds ds to this very namespace, so the prefix stays.
  TElXMLDOMElement* keep = doc->CreateElementNS(kDS, u"ds:Reference");
  n->AppendChild(keep);
  EXPECT_EQ(keep->GetNodeName(), u"ds:Reference");
  // Under d the namespace is the default one and ds is not declared, so the prefix is dropped and
  // the element is plain Reference.
  TElXMLDOMElement* lose = doc->CreateElementNS(kDS, u"ds:Reference");
  d->AppendChild(lose);
  EXPECT_EQ(lose->GetNodeName(), u"Reference");
  // Created with a prefix but no namespace: on being attached under n it takes the namespace that
  // ds is bound to there.
  TElXMLDOMElement* adopt = doc->CreateElementNS(u"", u"ds:Transform");
  n->AppendChild(adopt);
  EXPECT_EQ(adopt->GetNamespaceURI(), kDS);
  TElXMLDOMElement* frozen = doc->CreateElementNS(kDS, u"ds:Object");
  // The second argument keeps the prefix as it is for this one append. The flag on the element
  // reads false again afterwards, so later moves are not affected.
  d->AppendChild(frozen, true);
  EXPECT_EQ(frozen->GetNodeName(), u"ds:Object");
  EXPECT_FALSE(frozen->GetDisablePrefixUpdate());
  // A prefix declared higher up keeps an element's prefix even under a default namespace.
  TElXMLDOMElement* inner = doc->CreateElementNS(kDS, u"ds:KeyInfo");
  adopt->AppendChild(inner);
  TElXMLDOMElement* under = doc->CreateElementNS(kDS, u"ds:X509Data");
  keep->AppendChild(under);
  EXPECT_EQ(under->GetNodeName(), u"ds:X509Data");

  // A namespace no declaration provides keeps its prefix; the writer declares it.
  TElXMLDOMElement* fresh = doc->CreateElementNS(u"urn:new", u"q:X");
  n->AppendChild(fresh);
  // Declarations in single quotes came from the loaded text; those in double quotes were added by
  // the save, for ds:Object under d and for q:X, whose prefixes nothing above them declares.
  EXPECT_EQ(Save(*doc),
            "<r><d xmlns='http://www.w3.org/2000/09/xmldsig#'><Reference/><ds:Object xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/></d>"
            "<n xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:Reference><ds:X509Data/></ds:Reference>"
            "<ds:Transform><ds:KeyInfo/></ds:Transform><q:X xmlns:q=\"urn:new\"/></n></r>");
  // Must come after the save, since it is the save that puts this attribute on the element.
  EXPECT_EQ(fresh->GetAttribute(u"xmlns:q"), u"urn:new");  // the declaration is now in the tree
}

TEST(XMLDom, NamedNodeMapHandsOverRemovedItems) {
  auto doc = Load("<a x='1' y='2'/>");
  TElXMLDOMNamedNodeMap* map = doc->GetDocumentElement()->GetAttributes();
  // Removal through the map does not destroy the attribute: the caller gets it back and may place
  // it again, as done below.
  TElXMLDOMNode* x = map->RemoveNamedItem(u"x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(map->GetLength(), 1u);
  EXPECT_EQ(map->GetNamedItem(u"x"), nullptr);
  EXPECT_EQ(map->GetItem(0)->GetNodeName(), u"y");
  EXPECT_EQ(Save(*doc), "<a y='2'/>");
  // The removed attribute is free: it can go to another element.
  TElXMLDOMElement* b = doc->CreateElement(u"b");
  doc->GetDocumentElement()->AppendChild(b);
  // SetNamedItem returns the item it replaced, and b had none of that name.
  EXPECT_EQ(b->GetAttributes()->SetNamedItem(x), nullptr);
  EXPECT_EQ(static_cast<TElXMLDOMAttr*>(x)->GetOwnerElement(), b);
  EXPECT_EQ(Save(*doc), "<a y='2'><b x='1'/></a>");
  // Here a missing name is an error, while the RemoveAttribute call on the element lets it pass
  // silently.
  EXPECT_EQ(CodeOf<EXMLDOMNotFound>([&] { map->RemoveNamedItem(u"x"); }), SB_XML_ERROR_NOT_FOUND);
  EXPECT_EQ(CodeOf<EElXMLError>([&] { map->GetItem(5); }), SB_XML_ERROR_INDEX_OUT_OF_BOUNDS);
}

// An element's map holds attributes, a document type's its entities and notations, each in one
// map only; the writers and destructors rely on it.
TEST(XMLDom, NamedNodeMapsHoldTheirOwnKinds) {
  auto doc = Load("<a x='1'/>");
  TElXMLDOMNamedNodeMap* attrs = doc->GetDocumentElement()->GetAttributes();
  // A text node, an element and an entity are refused in turn, and the length check afterwards
  // shows that none of them got in.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { attrs->SetNamedItem(doc->CreateTextNode(u"t")); }),
            SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { attrs->SetNamedItemNS(doc->CreateElement(u"e")); }),
            SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { attrs->SetNamedItem(doc->CreateEntity(u"e")); }),
            SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(attrs->GetLength(), 1u);

  TElXMLDOMDocumentType* t1 = doc->CreateDocumentType(u"a");
  TElXMLDOMDocumentType* t2 = doc->CreateDocumentType(u"a");
  TElXMLDOMEntity* ent = doc->CreateEntity(u"e");
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { t1->GetEntities()->SetNamedItem(doc->CreateAttribute(u"a")); }),
            SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(t1->GetEntities()->SetNamedItem(ent), nullptr);
  EXPECT_EQ(t1->GetEntities()->SetNamedItem(ent), nullptr);  // already there: nothing changes
  EXPECT_EQ(t1->GetEntities()->GetLength(), 1u);
  // The entity still sits in the map of t1. Two maps holding it would both lay claim to the same
  // node.
  EXPECT_EQ(CodeOf<EXMLDOMInUseAttribute>([&] { t2->GetEntities()->SetNamedItem(ent); }), SB_XML_ERROR_HIERARCHY_REUSE);
  // An entity held by a map counts as placed, so it cannot be freed from under its document type.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { doc->FreeNode(ent); }), SB_XML_ERROR_HIERARCHY);
  // A clone of the type holds clones, which are its own.
  auto* t3 = static_cast<TElXMLDOMDocumentType*>(t1->CloneNode(true));
  TElXMLDOMNode* entCopy = t3->GetEntities()->GetItem(0);
  EXPECT_NE(entCopy, ent);
  EXPECT_EQ(CodeOf<EXMLDOMInUseAttribute>([&] { t2->GetEntities()->SetNamedItem(entCopy); }),
            SB_XML_ERROR_HIERARCHY_REUSE);
  // Taken out, the entity is free to go elsewhere.
  EXPECT_EQ(t1->GetEntities()->RemoveNamedItem(u"e"), ent);
  EXPECT_EQ(t2->GetEntities()->SetNamedItem(ent), nullptr);
  doc->FreeNode(t1);
  doc->FreeNode(t3);
  doc->FreeNode(t2);  // with its entity
}

// An owning node set destroys nodes wherever they are, taking them out first.
TEST(XMLDom, OwningNodeSetsTakeTheirNodesOutBeforeDestroyingThem) {
  auto doc = Load("<a x='1'><b/></a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  a->SetAttribute(u"y", u"2");
  TElXMLDOMDocumentType* dt = doc->CreateDocumentType(u"a");
  TElXMLDOMEntity* ent = doc->CreateEntity(u"e");
  dt->GetEntities()->SetNamedItem(ent);
  {
    // The set is made owning by the true, and the inner block exists so that its destructor runs
    // before the checks that follow.
    TElXMLNodeSet set(true);
    set.Add(a->GetAttributeNode(u"x"));  // placed by the parser
    set.Add(a->GetAttributeNode(u"y"));  // placed by SetAttribute
    set.Add(a->GetFirstChild());
    set.Add(ent);
    set.Add(doc->GetXmlNS());  // the document's own: left alone
  }
  // The set took its nodes out of the attribute list, the child chain and the entity map before
  // destroying them, so none of these still refers to a dead node.
  EXPECT_FALSE(a->HasAttributes());
  EXPECT_FALSE(a->HasChildNodes());
  EXPECT_EQ(dt->GetEntities()->GetLength(), 0u);
  EXPECT_EQ(doc->GetXmlNS()->GetNodeValue(), kXMLNamespaceURI);
  EXPECT_EQ(Save(*doc), "<a/>");
  // The type was never put into the document, so it is free to be released on its own.
  doc->FreeNode(dt);
}

TEST(XMLDom, AnAttributeBelongsToOneElement) {
  auto doc = Load("<a x='1'><b/></a>");
  TElXMLDOMElement* a = doc->GetDocumentElement();
  auto* b = static_cast<TElXMLDOMElement*>(a->GetFirstChild());
  TElXMLDOMAttr* x = a->GetAttributeNode(u"x");
  // The attribute is still held by a, so every route into b is refused with the reuse code,
  // AppendChild included: for an attribute in use, that is reported instead of its unsuitable
  // kind.
  EXPECT_EQ(CodeOf<EXMLDOMInUseAttribute>([&] { b->SetAttributeNode(x); }), SB_XML_ERROR_HIERARCHY_REUSE);
  EXPECT_EQ(CodeOf<EXMLDOMInUseAttribute>([&] { b->GetAttributes()->SetNamedItemNS(x); }),
            SB_XML_ERROR_HIERARCHY_REUSE);
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { b->AppendChild(x); }), SB_XML_ERROR_HIERARCHY_REUSE);

  TElXMLDOMAttr* fresh = doc->CreateAttribute(u"x");
  fresh->SetNodeValue(u"2");
  // Same name, so fresh takes the place of x, and x comes back without an owner.
  TElXMLDOMAttr* replaced = a->SetAttributeNode(fresh);
  EXPECT_EQ(replaced, x);
  EXPECT_EQ(a->GetAttribute(u"x"), u"2");
  EXPECT_EQ(b->SetAttributeNode(replaced), nullptr);  // free again, so it may move
  // The first removal returns the attribute itself; the second finds it no longer in the list and
  // returns null.
  EXPECT_EQ(a->RemoveAttributeNode(fresh), fresh);
  EXPECT_EQ(a->RemoveAttributeNode(fresh), nullptr);
  EXPECT_EQ(Save(*doc), "<a><b x='1'/></a>");
  doc->FreeNode(fresh);
}

TEST(XMLDom, FactoriesRefuseEmptyNames) {
  TElXMLDOMDocument doc;
  // A prefix alone leaves the local name empty, which is refused just like a wholly empty name.
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { doc.CreateElement(u"p:"); }), SB_XML_ERROR_EMPTY_TAG_NAME);
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { doc.CreateElementNS(u"u", u""); }), SB_XML_ERROR_EMPTY_TAG_NAME);
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { doc.CreateAttribute(u""); }), SB_XML_ERROR_EMPTY_NAME);
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { doc.CreateProcessingInstruction(u"", u"x"); }), SB_XML_ERROR_EMPTY_NAME);
  EXPECT_EQ(CodeOf<EXMLDOMSyntax>([&] { doc.CreateEntityReference(u""); }), SB_XML_ERROR_EMPTY_NAME);
  // Only an empty local part is refused. A leading colon gives an empty prefix and the local name
  // x.
  TElXMLDOMElement* odd = doc.CreateElement(u":x");
  EXPECT_EQ(odd->GetPrefix(), u"");
  EXPECT_EQ(odd->GetLocalName(), u"x");
  EXPECT_NE(doc.CreateAttribute(u"a"), nullptr);
}

TEST(XMLDom, CloneCopiesDeepTreesIntoAnyDocument) {
  auto doc = Load("<r xmlns:p='urn:p'><p:a k='v' p:z='1'>t<b/><!--c--><?pi d?>&amp;<![CDATA[x]]></p:a></r>");
  TElXMLDOMElement* a = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  TElXMLDOMDocument other;
  // The declaration of p stands on r, which is not copied. The clone still knows its namespace,
  // because the checks below read urn:p from it before it has any parent.
  auto* copy = static_cast<TElXMLDOMElement*>(other.ImportNode(a, true));
  EXPECT_EQ(copy->GetParentNode(), nullptr);
  EXPECT_EQ(copy->GetOwnerDocument(), &other);
  EXPECT_EQ(copy->GetNamespaceURI(), u"urn:p");
  EXPECT_EQ(copy->GetAttributeNS(u"urn:p", u"z"), u"1");
  other.AppendChild(copy);
  // With no declaration around it in the new document, the save adds xmlns:p to the copied
  // element, after the attributes it already had.
  EXPECT_EQ(SaveBody(other), "<p:a k='v' p:z='1' xmlns:p=\"urn:p\">t<b/><!--c--><?pi d?>&amp;<![CDATA[x]]></p:a>");
  auto* shallow = a->CloneNode(false);
  EXPECT_FALSE(shallow->HasChildNodes());
  doc->FreeNode(shallow);
  // Nodes below a document can be cloned, the document itself cannot.
  EXPECT_EQ(CodeOf<EXMLDOMNotSupported>([&] { doc->CloneNode(true); }), SB_XML_ERROR_CLONE_NOT_IMPLEMENTED);
}

// A clone in the document it came from stays its own text whatever then happens to the original:
// an edit, its removal, and a new load into the same document.
TEST(XMLDom, ClonedTextOutlivesTheOriginalAndTheLoad) {
  auto doc = Load("<r><a>text one<!--note--><![CDATA[<raw>]]></a></r>");
  TElXMLDOMElement* a = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  auto* copy = static_cast<TElXMLDOMElement*>(a->CloneNode(true));
  auto* text = static_cast<TElXMLDOMText*>(a->GetFirstChild());
  auto* textCopy = static_cast<TElXMLDOMText*>(text->CloneNode(false));
  text->AppendData(u" changed");
  // Edits the clone as well as the original, so that text shared between them would show in either
  // direction.
  static_cast<TElXMLDOMCharacterData*>(copy->GetFirstChild())->ReplaceData(0, 4, u"TEXT");
  EXPECT_EQ(text->GetNodeValue(), u"text one changed");
  EXPECT_EQ(textCopy->GetNodeValue(), u"text one");
  doc->GetDocumentElement()->RemoveChild(a);
  // Loads new content into the document that owns both clones. They hang in no tree, so the load
  // must leave them alone, and the long text makes it likely that memory given up by the first
  // load is written over.
  doc->LoadFromBuffer(testsupport::BytesOf("<other>" + std::string(100000, 'x') + "</other>"));
  EXPECT_EQ(doc->GetDocumentElement()->GetTextContent(), UString(100000, u'x'));
  // A document holds one element, so the loaded root has to go before a new one can be appended.
  doc->RemoveChild(doc->GetDocumentElement());
  TElXMLDOMElement* root = doc->CreateElement(u"r");
  doc->AppendChild(root);
  root->AppendChild(copy);
  root->AppendChild(textCopy);
  EXPECT_EQ(SaveBody(*doc), "<r><a>TEXT one<!--note--><![CDATA[<raw>]]></a>text one</r>");
}

// Trees built in memory may be deeper than any load allows: cloning, writing and destroying
// them must not recurse.
TEST(XMLDom, VeryDeepTreesAreHandledWithoutRecursion) {
  // Held by pointer so that the destruction of the document can be triggered inside the test.
  auto doc = std::make_unique<TElXMLDOMDocument>();
  TElXMLDOMElement* root = doc->CreateElement(u"d");
  doc->AppendChild(root);
  TElXMLDOMElement* cur = root;
  const int depth = 100000;
  // Starts at 1 because the root is already the first level, which makes exactly 100000 nested
  // elements.
  for (int i = 1; i < depth; ++i) {
    TElXMLDOMElement* e = doc->CreateElement(u"d");
    cur->AppendChild(e);
    cur = e;
  }
  cur->AppendChild(doc->CreateTextNode(u"leaf"));
  auto* copy = static_cast<TElXMLDOMElement*>(root->CloneNode(true));
  EXPECT_EQ(copy->GetTextContent(), u"leaf");
  std::string saved = SaveBody(*doc);
  // Each level writes <d> and </d>, 3 + 4 = 7 characters, and the text leaf adds 4: 700004 in all.
  EXPECT_EQ(saved.size(), size_t(depth) * 7 + 4);
  doc->FreeNode(copy);
  // Destroys the 99999 levels below the root in one call, while the root itself stays.
  root->ClearChilds();
  EXPECT_FALSE(root->HasChildNodes());
  doc.reset();  // destroys whatever is left
}

TEST(XMLDom, NormalizeMergesAdjacentTextOnly) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  r->AppendChild(doc.CreateTextNode(u"a"));
  r->AppendChild(doc.CreateTextNode(u"b"));
  r->AppendChild(doc.CreateCDATASection(u"c"));
  r->AppendChild(doc.CreateTextNode(u"d"));
  TElXMLDOMElement* k = doc.CreateElement(u"k");
  r->AppendChild(k);
  k->AppendChild(doc.CreateTextNode(u"e"));
  k->AppendChild(doc.CreateTextNode(u"f"));
  doc.Normalize();
  // The children were a, b, the CDATA section, d and k. Only a and b are adjacent text, so four
  // remain: the CDATA section is neither merged nor skipped over to join d. The checks on k show
  // that the merge also reaches lower levels.
  EXPECT_EQ(r->GetChildCount(), 4u);
  EXPECT_EQ(r->GetFirstChild()->GetNodeValue(), u"ab");
  EXPECT_EQ(k->GetChildCount(), 1u);
  EXPECT_EQ(k->GetFirstChild()->GetNodeValue(), u"ef");
}

TEST(XMLDom, CharacterDataEditing) {
  TElXMLDOMDocument doc;
  TElXMLDOMElement* r = doc.CreateElement(u"r");
  doc.AppendChild(r);
  auto* t = static_cast<TElXMLDOMText*>(r->AppendChild(doc.CreateTextNode(u"abcd")));
  r->AppendChild(doc.CreateElement(u"z"));
  // Cuts abcd at 2: the node keeps ab, and a new text node with cd is placed right behind it,
  // before z.
  TElXMLDOMText* rest = t->SplitText(2);
  EXPECT_EQ(t->GetNodeValue(), u"ab");
  EXPECT_EQ(rest->GetNodeValue(), u"cd");
  EXPECT_EQ(t->GetNextSibling(), rest);
  // The node is now two units long, so 3 lies past its end.
  EXPECT_EQ(CodeOf<EXMLDOMIndexSize>([&] { t->SplitText(3); }), SB_XML_ERROR_INDEX_SIZE);
  // Step by step: ab becomes aXYb, replacing the first two units with _ gives _Yb, and the append
  // gives _Yb!.
  t->InsertData(1, u"XY");
  t->ReplaceData(0, 2, u"_");
  t->AppendData(u"!");
  EXPECT_EQ(t->GetNodeValue(), u"_Yb!");
  EXPECT_EQ(t->SubstringData(1, 2), u"Yb");
  EXPECT_EQ(CodeOf<EXMLDOMIndexSize>([&] { t->DeleteData(9, 1); }), SB_XML_ERROR_INDEX_SIZE);
}

TEST(XMLDom, TextContentAndInnerText) {
  auto doc = Load("<r>a<b>x<c>y</c></b><!--no-->&lt;<![CDATA[z]]></r>");
  TElXMLDOMElement* r = doc->GetDocumentElement();
  // Text is gathered from all levels, with the reference resolved and the CDATA content included;
  // the comment adds nothing.
  EXPECT_EQ(r->GetTextContent(), u"axy<z");
  // A separator stands where each start and end tag of b and c was, hence the two in a row after
  // y, where both elements close.
  EXPECT_EQ(r->InnerText(u"|"), u"a|x|y||<z");
  r->SetTextContent(u"1<2&3");
  // Markup characters are split off as references, so 1<2&3 becomes five children: text, lt, text,
  // amp, text.
  EXPECT_EQ(r->GetChildCount(), 5u);
  EXPECT_EQ(Save(*doc), "<r>1&lt;2&amp;3</r>");
  // NUL becomes a reference to it, which no document can hold: the tree keeps it, a save refuses.
  r->SetTextContent(UString(u"3") + char16_t(0) + u"4");
  // The text 3, the reference and the text 4.
  EXPECT_EQ(r->GetChildCount(), 3u);
  EXPECT_THROW(Save(*doc), EElXMLError);
}

TEST(XMLDom, GetElementByIDLooksBelowTheRootAndRefusesDuplicates) {
  auto doc = Load("<r Id='x'><a Id='y'/><b><c Id='x'/></b></r>");
  EXPECT_EQ(doc->GetElementByID(u"y")->GetNodeName(), u"a");
  EXPECT_EQ(doc->GetElementByID(u"x")->GetNodeName(), u"c");  // the root itself is not tested
  EXPECT_EQ(doc->GetElementByID(u"none"), nullptr);
  // Both elements lie below the root, so both count. In the first document the Id x of the root
  // was no duplicate, because the root is left out of the search.
  auto dup = Load("<r><a Id='y'/><b><c Id='y'/></b></r>");
  EXPECT_EQ(CodeOf<EElXMLError>([&] { dup->GetElementByID(u"y"); }), SB_XML_ERROR_DUPLICATE_ID);
}

TEST(XMLDom, NodeSetsOwnWhatTheyAreGiven) {
  auto doc = Load("<r><a/><b/><c/><d/><e/></r>");
  // A set made from a node list holds clones, so deleting from it does not touch the loaded tree.
  TElXMLNodeSet set(*doc->GetDocumentElement()->GetChildNodes());
  EXPECT_EQ(set.GetCount(), 5u);
  EXPECT_EQ(set.GetNode(4)->GetNodeName(), u"e");
  EXPECT_EQ(set.GetNode(0)->GetParentNode(), nullptr);  // clones, not the tree's nodes
  // Checks the message as well as the code: it names the index that was asked for.
  try {
    set.GetNode(5);
    FAIL();
  } catch (const EElXMLError& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_INDEX_OUT_OF_BOUNDS);
    EXPECT_STREQ(e.what(), "Index out of bounds (5).");
  }
  set.Delete(0);
  EXPECT_EQ(set.GetCount(), 4u);
  EXPECT_EQ(set.Add(nullptr), -1);
  // With false the set only refers to its nodes, and clearing it leaves the document element
  // alive.
  TElXMLNodeSet borrowed(false);
  borrowed.Add(doc->GetDocumentElement());
  EXPECT_TRUE(borrowed.HasNode(doc->GetDocumentElement()));
  borrowed.Clear();
  EXPECT_NE(doc->GetDocumentElement(), nullptr);
}

TEST(XMLDom, FreeNodeRefusesNodesInTheTree) {
  auto doc = Load("<r><a/></r>");
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { doc->FreeNode(doc->GetDocumentElement()); }),
            SB_XML_ERROR_HIERARCHY);
  // The built-in xml namespace attribute belongs to the document itself, so it is refused too and
  // keeps its value.
  EXPECT_EQ(CodeOf<EXMLDOMHierarchyRequest>([&] { doc->FreeNode(doc->GetXmlNS()); }), SB_XML_ERROR_HIERARCHY);
  EXPECT_EQ(doc->GetXmlNS()->GetNodeValue(), kXMLNamespaceURI);
}

}  // namespace
}  // namespace selvaro
