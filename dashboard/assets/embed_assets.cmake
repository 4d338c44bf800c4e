# vesk_embed_assets(<target> <dist-dir> [SYMBOL <name>])
#
# Makes the static library <target> holding the asset table of the files below
# <dist-dir> (the front end's build output): every file as one Brotli stream, the
# perfect-hash index and the scripts' content-security hashes, returned by
# `vesk::assets::<name>()` (default `embedded_assets`, declared in
# dashboard/assets/asset_table.h). The table is generated again when a file below
# <dist-dir> changes. When <dist-dir> does not exist, the placeholder page of
# dashboard/assets/placeholder is embedded instead, and generated again once it appears.
set(VESK_ASSETS_PLACEHOLDER_DIR ${CMAKE_CURRENT_LIST_DIR}/placeholder CACHE INTERNAL "")

function(vesk_embed_assets target dist)
  cmake_parse_arguments(E "" "SYMBOL" "" ${ARGN})
  if(NOT E_SYMBOL)
    set(E_SYMBOL embedded_assets)
  endif()
  get_filename_component(dist ${dist} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(dep ${CMAKE_CURRENT_BINARY_DIR}/${target}.d)
  add_custom_command(OUTPUT ${out}
    COMMAND vesk-embed-assets ${dist} ${VESK_ASSETS_PLACEHOLDER_DIR} ${out} ${E_SYMBOL} ${dep}
    DEPENDS vesk-embed-assets
    DEPFILE ${dep}
    COMMENT "Embedding the front-end files of ${dist}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC vesk_assets)
endfunction()
