# Writes the page API script into a C++ source as one raw string literal.
file(READ ${INPUT} SCRIPT)
string(FIND "${SCRIPT}" ")PAGE_API\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "the page API script contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}
     "// Generated from framework/page-api/page_api.js; edit that file instead.\n"
     "#include \"framework/page_api.h\"\n"
     "#include <nlohmann/json.hpp>\n"
     "namespace ostrel::framework {\n"
     "std::string_view page_api_script() {\n"
     "    static constexpr std::string_view script = R\"PAGE_API(${SCRIPT})PAGE_API\";\n"
     "    return script;\n"
     "}\n"
     "std::string page_delivery_script(std::string_view message) {\n"
     "    return \"window.__NATIVE__ && window.__NATIVE__.__receive(\" + nlohmann::json(std::string(message)).dump() + \");\";\n"
     "}\n"
     "}  // namespace ostrel::framework\n")
