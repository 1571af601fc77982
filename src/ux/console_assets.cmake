# Embeds the console's built-in files into the program: every file of html/ and
# the Bootstrap stylesheet and script that scripts/setup fetched. A generated
# source includes each file's bytes with the assembler's .incbin and lists them
# by name (ux/page_assets.h); it is made again whenever one of the files changes.
set(console_bootstrap_dir ${PROJECT_SOURCE_DIR}/.cache/bootstrap)
foreach(f bootstrap.css bootstrap.min.js)
  if(NOT EXISTS ${console_bootstrap_dir}/${f})
    message(FATAL_ERROR "${console_bootstrap_dir}/${f} is missing: run scripts/setup")
  endif()
endforeach()
file(GLOB console_html_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/html/*)
list(SORT console_html_files)
set(console_asset_files ${console_html_files}
    ${console_bootstrap_dir}/bootstrap.css ${console_bootstrap_dir}/bootstrap.min.js)
set(console_asset_cpp ${CMAKE_CURRENT_BINARY_DIR}/console_assets.cpp)
string(REPLACE ";" "|" console_asset_arg "${console_asset_files}")
add_custom_command(OUTPUT ${console_asset_cpp}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${console_asset_cpp}" "-DFILES=${console_asset_arg}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/console_assets_gen.cmake
  DEPENDS ${console_asset_files} ${CMAKE_CURRENT_SOURCE_DIR}/console_assets_gen.cmake
  COMMENT "Embedding the console's page texts and Bootstrap files" VERBATIM)
set_source_files_properties(${console_asset_cpp} PROPERTIES OBJECT_DEPENDS "${console_asset_files}")
set(console_asset_sources ${console_asset_cpp})
