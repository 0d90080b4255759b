# Writes permissions.json into a C++ source as one raw string literal.
file(READ ${INPUT} TEXT)
string(FIND "${TEXT}" ")PERMISSIONS\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "permissions.json contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}
     "// Generated from app/config/permissions/permissions.json; edit that file instead.\n"
     "#include \"app_permissions.h\"\n"
     "namespace ostrel {\n"
     "std::string_view app_permission_json() {\n"
     "    static constexpr std::string_view text = R\"PERMISSIONS(${TEXT})PERMISSIONS\";\n"
     "    return text;\n"
     "}\n"
     "Result<framework::PermissionData> app_permission_data() {\n"
     "    return framework::parse_permission_data(app_permission_json());\n"
     "}\n"
     "}  // namespace ostrel\n")
