# Writes a text file into a C++ source as one raw string literal (run with cmake -P).
#   INPUT     the text file
#   TEMPLATE  the C++ source around it; @EMBEDDED_TEXT@ stands where the text goes, inside R"DELIMITER(...)DELIMITER"
#   DELIMITER the raw-string delimiter the template uses
#   OUTPUT    the C++ source to write
# The text must not close the literal early, so a text that holds the closing sequence stops the build.
file(READ ${INPUT} EMBEDDED_TEXT)
string(FIND "${EMBEDDED_TEXT}" ")${DELIMITER}\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter ${DELIMITER}")
endif()
file(READ ${TEMPLATE} SOURCE_TEMPLATE)
string(CONFIGURE "${SOURCE_TEMPLATE}" SOURCE @ONLY)
file(WRITE ${OUTPUT} "${SOURCE}")
