# Turns the console page's files into a C++ source: one byte array per file
# and a table from file name to bytes. Run by the webui package's build step
# with OUTPUT and FILES (a ;-list of full paths; the table keys are the file
# names).
set(body "// Generated from src/webui/assets by embed_assets.cmake; do not edit.\n")
string(APPEND body "#include \"webui/assets.h\"\n\nnamespace tessaro::webui {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(path ${FILES})
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable by editors.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char asset${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(asset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedAsset>& embeddedAssets() {\n")
string(APPEND body "  static const std::vector<EmbeddedAsset> assets = {\n${table}  };\n  return assets;\n}\n\n")
string(APPEND body "}  // namespace tessaro::webui\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
