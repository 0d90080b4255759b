# Turns app-config.json and the window icon's raw pixels into C++ (run by the build with cmake -P).
#   -DSOURCE=app-config.json -DICON_PNG=icon.png -DICON_RGBA=pixels.rgba -DOUTPUT=out.cpp
#   -DUPDATE_PUBLIC_KEY=<base64> (optional: replaces the configured key)
#   -DUPDATE_PUBLIC_KEY_FILE=<file holding the base64> (optional: the same, read from a file)
#   -DTEST_PUBLIC_KEY_FILE=<file holding the test key's base64>: a key that a release build refuses
#   -DTEST_KEY_BUILD=ON: the data of test programs, which may trust the test key
# Every value is checked here, so that a slip in the configuration fails the build instead of the program.
cmake_minimum_required(VERSION 3.25)

# The reason goes out on a line of its own: FATAL_ERROR would wrap it across lines.
function(config_error text)
  message(NOTICE "${SOURCE}: ${text}")
  message(FATAL_ERROR "invalid application configuration")
endfunction()
function(icon_error text)
  message(NOTICE "${text}")
  message(FATAL_ERROR "invalid window icon")
endfunction()

file(READ ${SOURCE} json)

# Reads a required text value at the given JSON path into out_var.
function(get_text out_var)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${ARGN})
  if(err OR NOT type STREQUAL "STRING")
    string(JOIN "." path ${ARGN})
    config_error("\"${path}\" must be a text")
  endif()
  string(JSON value GET "${json}" ${ARGN})
  if(value STREQUAL "")
    string(JOIN "." path ${ARGN})
    config_error("\"${path}\" must not be empty")
  endif()
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# Reads a required list of texts at the given JSON path into out_var (a CMake list).
function(get_text_list out_var)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${ARGN})
  string(JOIN "." path ${ARGN})
  if(err OR NOT type STREQUAL "ARRAY")
    config_error("\"${path}\" must be a list")
  endif()
  string(JSON count LENGTH "${json}" ${ARGN})
  if(count EQUAL 0)
    config_error("\"${path}\" must not be empty")
  endif()
  set(items "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    get_text(item ${ARGN} ${i})
    if(item MATCHES ";")
      config_error("\"${path}\" item ${i} must not hold \";\"")
    endif()
    list(APPEND items "${item}")
  endforeach()
  set(${out_var} "${items}" PARENT_SCOPE)
endfunction()

function(get_bool out_var)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${ARGN})
  if(err OR NOT type STREQUAL "BOOLEAN")
    string(JOIN "." path ${ARGN})
    config_error("\"${path}\" must be true or false")
  endif()
  string(JSON value GET "${json}" ${ARGN})
  if(value)
    set(${out_var} "true" PARENT_SCOPE)
  else()
    set(${out_var} "false" PARENT_SCOPE)
  endif()
endfunction()

# A C++ string literal holding text (UTF-8 passes through; line breaks and other controls are refused).
set(control_characters "")
foreach(code RANGE 1 31)
  string(ASCII ${code} character)
  string(APPEND control_characters "${character}")
endforeach()
string(ASCII 127 character)
string(APPEND control_characters "${character}")
function(cpp_literal out_var text)
  if(text MATCHES "[${control_characters}]")
    config_error("the value \"${text}\" holds a control character")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out_var} "\"${text}\"" PARENT_SCOPE)
endfunction()

# "{"a", "b"}" for a CMake list of texts.
function(cpp_literal_list out_var)
  set(literals "")
  foreach(item IN LISTS ARGN)
    cpp_literal(literal "${item}")
    list(APPEND literals "${literal}")
  endforeach()
  list(JOIN literals ", " joined)
  set(${out_var} "{${joined}}" PARENT_SCOPE)
endfunction()

# --- identity ---
get_text(product_name product_name)
get_text(version version)
set(semver_number "(0|[1-9][0-9]*)")
set(semver_ident "[0-9A-Za-z-]+")
if(NOT version MATCHES "^${semver_number}\\.${semver_number}\\.${semver_number}(-${semver_ident}(\\.${semver_ident})*)?(\\+${semver_ident}(\\.${semver_ident})*)?$")
  config_error("\"version\" must be a semantic version, not \"${version}\"")
endif()
get_text(identifier identifier)
if(NOT identifier MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  config_error("\"identifier\" must be a reverse-DNS name, not \"${identifier}\"")
endif()
get_bool(global_page_api global_page_api)

# --- security ---
# The policy is kept as directives so that its one-line form ("name src src; name src") is built, not typed.
string(JSON directive_count ERROR_VARIABLE err LENGTH "${json}" security content_security_policy)
if(err OR directive_count EQUAL 0)
  config_error("\"security.content_security_policy\" must be a non-empty list of directives")
endif()
set(directives "")
math(EXPR last "${directive_count} - 1")
foreach(i RANGE ${last})
  get_text_list(tokens security content_security_policy ${i})
  list(LENGTH tokens token_count)
  if(token_count LESS 2)
    config_error("directive ${i} of the policy needs a name and at least one source")
  endif()
  foreach(token IN LISTS tokens)
    if(token MATCHES "[ \t,]")
      config_error("policy token \"${token}\" must be one word")
    endif()
  endforeach()
  list(JOIN tokens " " directive)
  list(APPEND directives "${directive}")
endforeach()
list(JOIN directives "; " content_security_policy)

get_text_list(local_file_scope security local_file_scope)
get_bool(local_file_scheme_enabled security local_file_scheme_enabled)

# --- build ---
string(JSON dev_type ERROR_VARIABLE err TYPE "${json}" build dev_server_url)
if(err OR dev_type STREQUAL "NULL")
  set(dev_server_cpp "std::nullopt")
else()
  get_text(dev_server_url build dev_server_url)
  if(NOT dev_server_url MATCHES "^https?://[^/?#@ ]+(/[^ ]*)?$")
    config_error("\"build.dev_server_url\" must be an http(s) URL, not \"${dev_server_url}\"")
  endif()
  cpp_literal(dev_server_cpp "${dev_server_url}")
endif()
get_text(frontend_dist build frontend_dist)

# --- packaging ---
get_text_list(icon_files icons)

# --- update client ---
get_text_list(update_endpoints updater endpoints)
foreach(endpoint IN LISTS update_endpoints)
  # One fixed HTTPS address: no query, no placeholders, so every installation fetches the same manifest.
  if(NOT endpoint MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/updates/latest\\.json$")
    config_error("update endpoint \"${endpoint}\" must be https://<host>/updates/latest.json")
  endif()
endforeach()
if(UPDATE_PUBLIC_KEY_FILE)
  file(READ ${UPDATE_PUBLIC_KEY_FILE} update_public_key)
  string(STRIP "${update_public_key}" update_public_key)
elseif(UPDATE_PUBLIC_KEY)
  set(update_public_key "${UPDATE_PUBLIC_KEY}")
else()
  get_text(update_public_key updater public_key)
endif()
string(LENGTH "${update_public_key}" key_length)
if(NOT key_length EQUAL 152 OR NOT update_public_key MATCHES "^[A-Za-z0-9+/]+=*$")
  config_error("the update public key must be the 152-character base64 text of a minisign public-key file")
endif()
# The test key's secret half is in the repository: anyone could sign an update with it.
if(TEST_PUBLIC_KEY_FILE AND NOT TEST_KEY_BUILD)
  file(READ ${TEST_PUBLIC_KEY_FILE} test_public_key)
  string(STRIP "${test_public_key}" test_public_key)
  if(update_public_key STREQUAL test_public_key)
    config_error("the update public key is the test key, whose secret half is public; a release build needs a key whose secret is kept elsewhere")
  endif()
endif()

# --- package identity ---
get_text(package_name package name)
get_text(package_authors package authors)
get_text(package_description package description)
get_text(package_package_name package package_name)

# --- window icon: width and height from the PNG header, pixels from the converted file ---
file(READ ${ICON_PNG} png_head HEX LIMIT 24)
if(NOT png_head MATCHES "^89504e470d0a1a0a0000000d49484452")
  icon_error("${ICON_PNG}: not a PNG file")
endif()
string(SUBSTRING "${png_head}" 32 8 width_hex)
string(SUBSTRING "${png_head}" 40 8 height_hex)
math(EXPR icon_width "0x${width_hex}")
math(EXPR icon_height "0x${height_hex}")
file(SIZE ${ICON_RGBA} rgba_size)
math(EXPR expected_rgba_size "${icon_width} * ${icon_height} * 4")
if(NOT rgba_size EQUAL expected_rgba_size)
  icon_error("${ICON_RGBA}: ${rgba_size} bytes, expected ${expected_rgba_size} for ${icon_width}x${icon_height}")
endif()
file(READ ${ICON_RGBA} rgba_hex HEX)
string(LENGTH "${rgba_hex}" hex_length)
set(rgba_bytes "")
math(EXPR last_row_start "${hex_length} - 1")
foreach(row_start RANGE 0 ${last_row_start} 32)  # 16 bytes a line
  string(SUBSTRING "${rgba_hex}" ${row_start} 32 row)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " row "${row}")
  string(APPEND rgba_bytes "    ${row}\n")
endforeach()

# --- the C++ ---
cpp_literal(product_name_cpp "${product_name}")
cpp_literal(version_cpp "${version}")
cpp_literal(identifier_cpp "${identifier}")
cpp_literal(csp_cpp "${content_security_policy}")
cpp_literal_list(scope_cpp ${local_file_scope})
cpp_literal(frontend_dist_cpp "${frontend_dist}")
cpp_literal_list(icons_cpp ${icon_files})
cpp_literal_list(endpoints_cpp ${update_endpoints})
cpp_literal(public_key_cpp "${update_public_key}")
cpp_literal(package_name_cpp "${package_name}")
cpp_literal(package_authors_cpp "${package_authors}")
cpp_literal(package_description_cpp "${package_description}")
cpp_literal(package_package_name_cpp "${package_package_name}")

set(content "// Generated from app-config.json by generate-config.cmake at build time. Do not edit.
#include <cstdint>

#include \"app_config/app_config.h\"
#include \"builtin_version.h\"

namespace ostrel {
namespace {

constexpr const char* kVersion = ${version_cpp};

alignas(4) constexpr std::uint8_t kWindowIconRgba[${expected_rgba_size}] = {
${rgba_bytes}};

}  // namespace

framework::Configuration app_configuration() {
    framework::Configuration configuration;
    configuration.product_name = ${product_name_cpp};
    configuration.version = kVersion;
    configuration.identifier = ${identifier_cpp};
    configuration.global_page_api = ${global_page_api};
    configuration.content_security_policy = ${csp_cpp};
    configuration.local_file_scope = ${scope_cpp};
    configuration.local_file_scheme_enabled = ${local_file_scheme_enabled};
    configuration.dev_server_url = ${dev_server_cpp};
    configuration.frontend_dist = ${frontend_dist_cpp};
    configuration.icon_files = ${icons_cpp};
    configuration.updater.endpoints = ${endpoints_cpp};
    configuration.updater.public_key = ${public_key_cpp};
    return configuration;
}

framework::PackageIdentity package_identity() {
    framework::PackageIdentity identity;
    identity.name = ${package_name_cpp};
    identity.version = parse_builtin_version(kVersion);
    identity.authors = ${package_authors_cpp};
    identity.description = ${package_description_cpp};
    identity.package_name = ${package_package_name_cpp};
    return identity;
}

framework::WindowIcon default_window_icon() {
    return framework::WindowIcon{${icon_width}u, ${icon_height}u, kWindowIconRgba};
}

}  // namespace ostrel
")

file(WRITE ${OUTPUT} "${content}")
