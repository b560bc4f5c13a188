# kit_embed_resources(TARGET): gives the executable TARGET the launcher's default resources
# after every link: the string table (assets/lang/strings.txt), the font resource "CAMBRIA"
# (Caladea) and the form's pictures that the target skin_assets renders into
# ${CMAKE_BINARY_DIR}/skin/form (skipped while they are not rendered). No settings record and
# no image pack: branding is kitforge's job.
#
# The bundle is collected on every build but rewritten only when it changes; the target
# relinks (and so gets the resources again) only then.

find_file(KIT_DEFAULT_FONT Caladea-Regular.ttf
  PATHS /usr/share/fonts/truetype/crosextra /usr/share/fonts/truetype/caladea
  NO_DEFAULT_PATH)
if(NOT KIT_DEFAULT_FONT)
  message(FATAL_ERROR "Caladea-Regular.ttf not found: install fonts-crosextra-caladea "
                      "(scripts/setup-deps) or set KIT_DEFAULT_FONT to the font file")
endif()

function(kit_embed_resources target)
  set(bundle ${CMAKE_CURRENT_BINARY_DIR}/${target}.resources)
  add_custom_target(${target}_resources
    COMMAND kit-embed-resources bundle -o ${bundle}
            --strings ${PROJECT_SOURCE_DIR}/assets/lang/strings.txt
            --font CAMBRIA=${KIT_DEFAULT_FONT}
            --pictures ${CMAKE_BINARY_DIR}/skin/form
    BYPRODUCTS ${bundle}
    COMMENT "Collecting the default resources of ${target}"
    VERBATIM)
  add_dependencies(${target} ${target}_resources)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${bundle})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND kit-embed-resources attach $<TARGET_FILE:${target}> ${bundle}
    COMMENT "Attaching the default resources to ${target}"
    VERBATIM)
  # assets/ is added after the programs, so whether skin_assets exists is known only at the end.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _kit_resources_wait_for_skin [[${target}]])")
endfunction()

function(_kit_resources_wait_for_skin target)
  if(TARGET skin_assets)
    add_dependencies(${target}_resources skin_assets)
  endif()
endfunction()
