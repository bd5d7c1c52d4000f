// The in-memory XML tree: node classes, how they are linked, owned, created, cloned, searched and
// removed, how elements hold attributes, and how namespace prefixes stay consistent on edits.
//
// Ownership: every node lives in its document's node pool. A node belongs to its parent (an
// attribute to its element), a free node (fresh from a factory, a clone, or taken out of a map)
// to whoever made it until it is inserted; FreeNode releases a free node early, and the document
// releases whatever is left when it goes. RemoveChild destroys the removed node.
//
// A document and its nodes are for one thread at a time, reading included: some reads keep
// what they found (positions among siblings, the text node of an attribute's loaded value).
#pragma once

#include "security/xml/SBXMLCoreCollections.h"
#include "security/xml/SBXMLCoreCustom.h"
#include "security/xml/SBXMLCoreDocType.h"
#include "security/xml/SBXMLCoreDocument.h"
#include "security/xml/SBXMLCoreElement.h"
#include "security/xml/SBXMLCoreLeaves.h"
#include "security/xml/SBXMLCoreNode.h"
