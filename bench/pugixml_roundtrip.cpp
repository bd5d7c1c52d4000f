// pugixml_roundtrip IN OUT: the speed reference of the XML benchmark. Loads a document keeping
// everything it holds (declaration, comments, instructions, blank text) and saves it unformatted,
// so that the output matches what the probe and xmllint write.
#include <pugixml.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pugixml_roundtrip IN OUT\n");
    return 1;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result loaded = doc.load_file(argv[1], pugi::parse_full | pugi::parse_ws_pcdata);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", argv[1], loaded.description());
    return 2;
  }
  if (!doc.save_file(argv[2], "", pugi::format_raw | pugi::format_no_declaration)) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 2;
  }
  return 0;
}
