// The document: the node that owns every node of its tree, makes them (factories), finds them by
// Id, and loads and saves the whole tree. Its memory (node pools, text arena, the helper that
// brings in memory during a large load, the input a delayed load keeps) is one storage object
// that only the library's own code sees.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

class TElXMLDOMDocument : public TElXMLDOMParentNode {
 public:
  TElXMLDOMDocument();
  ~TElXMLDOMDocument() override;
  int GetNodeType() const override { return DOCUMENT_NODE; }
  UString GetLocalName() const override { return u"#document"; }
  bool CanHaveChildren() const override { return true; }

  TElXMLDOMElement* GetDocumentElement() const;
  TElXMLDOMDocumentType* GetDocumentType() const;
  TElXMLDOMAttr* GetXmlNS() const { return FXmlNS; }

  TElXMLDOMElement* CreateElement(UStringView tagName);
  TElXMLDOMElement* CreateElementNS(UStringView nsURI, UStringView qualifiedName);
  TElXMLDOMAttr* CreateAttribute(UStringView name);
  TElXMLDOMAttr* CreateAttributeNS(UStringView nsURI, UStringView qualifiedName);
  TElXMLDOMText* CreateTextNode(const UString& data);
  TElXMLDOMComment* CreateComment(const UString& data);
  TElXMLDOMCDATASection* CreateCDATASection(const UString& data);
  TElXMLDOMProcessingInstruction* CreateProcessingInstruction(const UString& target, const UString& data);
  TElXMLDOMEntityReference* CreateEntityReference(const UString& name);
  TElXMLDOMEntity* CreateEntity(const UString& name);
  TElXMLDOMNotation* CreateNotation(const UString& name);
  TElXMLDOMDocumentType* CreateDocumentType(const UString& name);
  TElXMLDOMDocumentFragment* CreateDocumentFragment();
  TElXMLDOMNode* ImportNode(const TElXMLDOMNode* aNode, bool deep);
  // Direct children filtered by local name ("*" for all), and by namespace too, as for elements;
  // the list belongs to the caller.
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagName(const UString& name);
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagNameNS(const UString& nsURI, const UString& name);
  // Releases a free node and its subtree; a node still in the tree raises 725052.
  void FreeNode(TElXMLDOMNode* node);

  // The element strictly below the document element whose "Id" equals the value; several such
  // elements are an error (725013), as a signature must never be resolved ambiguously.
  TElXMLDOMElement* GetElementByID(UStringView id) const;
  UString LookupEntityByRef(UStringView name) const;

  // Loading: the document first loses all its children. The input must be one well-formed
  // document: exactly one root element, every element closed, at most 256 levels deep.
  void LoadFromFile(const std::string& fileName);
  void LoadFromFile(const std::string& fileName, const UString& defaultEncoding, bool normalizeNEL);
  void LoadFromStream(std::istream& stream);
  void LoadFromStream(std::istream& stream, const UString& defaultEncoding, bool normalizeNEL);
  void LoadFromBuffer(ByteSpan data);
  void LoadFromBuffer(ByteSpan data, const UString& defaultEncoding, bool normalizeNEL);
  // Delayed loads: only the kinds in dataToLoad keep their text; the others are read again from
  // the stream when needed (ReloadData, writing, cloning, InnerText), so the document keeps the
  // stream, its codec and its parser until the next load or its end. The stream must be able to
  // seek. Given by reference, the stream stays the caller's and must outlive those reads; given
  // as a unique_ptr (and for files), the document owns it.
  void LoadFromStream(std::istream& aStream, TElXMLDelayLoadMode dataToLoad, const UString& defaultEncoding = UString(),
                      bool normalizeNEL = true);
  void LoadFromStream(std::unique_ptr<std::istream> aStream, TElXMLDelayLoadMode dataToLoad,
                      const UString& defaultEncoding = UString(), bool normalizeNEL = true);
  void LoadFromFile(const std::string& fileName, TElXMLDelayLoadMode dataToLoad,
                    const UString& defaultEncoding = UString(), bool normalizeNEL = true);
  // Reads again every unloaded text of the document; false when some node's bytes do not read
  // back. 725046 when no input is kept.
  bool ReloadAll();
  // True while a delayed load's input is kept for reading text again.
  bool HasKeptInput() const;

  void SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod = xcmNone,
                  const UString& aCharset = UString());
  void SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod = xcmNone,
                    const UString& aCharset = UString());
  // Writes through a caller's codec, which stays the caller's.
  void SaveToStream(std::ostream& stream, TElXMLCanonicalizationMethod aMethod, TElXMLCodec* aEncoding);
  void SaveToFile(const std::string& fileName, TElXMLCanonicalizationMethod aMethod, TElXMLCodec* aEncoding);
  void SaveToBuffer(ByteArray& out, TElXMLCanonicalizationMethod aMethod = xcmNone,
                    const UString& aCharset = UString());

  const UString& GetVersion() const { return FXMLVersion; }
  void SetVersion(const UString& v) { FXMLVersion = v; }
  const UString& GetOriginalEncoding() const { return FOriginalEncoding; }
  void SetOriginalEncoding(const UString& v) { FOriginalEncoding = v; }
  int32_t GetStandAlone() const { return FStandAlone; }
  void SetStandAlone(int32_t v) { FStandAlone = v; }
  // With this set, a load refuses any document type declaration (service documents carry none).
  bool GetRefuseDocType() const { return FRefuseDocType; }
  void SetRefuseDocType(bool v) { FRefuseDocType = v; }
  bool GetWriteBOM() const { return FWriteBOM; }
  void SetWriteBOM(bool v) { FWriteBOM = v; }
  // The document's parser, created on first use.
  TElXMLParser* Parser();
  // The document's memory and load state: node pools, text arena, interned names, the input a
  // delayed load keeps. Its type is complete only inside the library (internal/SBXMLStorage.h).
  xmlinternal::DocumentStorage& Store() const { return *fStore; }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLParser;
  friend void xmlinternal::DestroyAnywhere(TElXMLDOMNode* node);
  // Destroys a node and its subtree without any tree checks (the node must be unlinked).
  void DestroyTree(TElXMLDOMNode* node);
  void DestroyOne(TElXMLDOMNode* node);
  // Takes a node out of whatever holds it (parent, element, map) and destroys it.
  void DetachAndDestroy(TElXMLDOMNode* node);
  // After a failed load: no children, no declaration, no kept input.
  void EmptyAfterFailedLoad();
  // The file of a load, opened; a file that cannot be opened (or a folder) empties the document
  // and raises "Cannot open file".
  std::ifstream OpenForLoad(const std::string& fileName);
  // The codec of a save in aCharset (UTF-8 when empty), writing a byte-order mark as set.
  std::unique_ptr<TElXMLCodec> SaveCodec(const UString& aCharset) const;

  // First, so that it is made before the nodes the constructor makes and goes after them.
  std::unique_ptr<xmlinternal::DocumentStorage> fStore;
  UString FXMLVersion = u"1.0";
  UString FOriginalEncoding;
  int32_t FStandAlone = -1;
  bool FWriteBOM = true;
  bool FRefuseDocType = false;
  TElXMLDOMAttr* FXmlNS = nullptr;
};

}  // namespace selvaro
