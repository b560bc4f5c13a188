# Composes a preview of the launcher window from the rendered skin (run with cmake -P).
#   -DRSVG=<rsvg-convert> -DSKIN_DIR=<rendered skin> -DTEMPLATE=<window.svg.in> -DOUT=<png>
#   -DVARIANT=en   English pictures in their resting states, bars at 60 % and 35 %
#   -DVARIANT=ar   Arabic pictures with the pointer over the buttons, bars at 25 % and 80 %
# Also writes frames-<id>.png next to OUT for the start button's pictures of that language: a
# contact sheet of all frames, eight to a row, to check the animation and its loop.

cmake_minimum_required(VERSION 3.25)

if(VARIANT STREQUAL "en")
  set(filePercent 60)
  set(totalPercent 35)
  set(SMALL_STATE Picture)
  set(START_ID 54)
  set(START_FRAME 00)
  set(FULL_CHECK_ID 51)
  set(SPEED "2.4 MB/s")
  set(DOWNLOAD "48.2 MB / 80.3 MB")
  set(FILE_CAPTION "File Progress")
  set(TOTAL_CAPTION "Total Progress")
  set(STATUS "Downloading data\\maps\\fenwatch.pak")
  set(sheetIds 53 54 55)
else()
  set(filePercent 25)
  set(totalPercent 80)
  set(SMALL_STATE OverPict)
  set(START_ID 155)
  set(START_FRAME 14)
  set(FULL_CHECK_ID 152)
  set(SPEED "2.4 MB/s")
  set(DOWNLOAD "20.1 MB / 80.3 MB")
  set(FILE_CAPTION "حميل")
  set(TOTAL_CAPTION "جاري ال")
  set(STATUS "جميع الملفات محدثة")
  set(sheetIds 153 154 155)
endif()

# The bar's fill and its peak as the progress bar places them: n = position * width / max,
# peak from n - 8 to n + 6 (half of 15 each side, shifted one pixel left).
math(EXPR FILE_FILL "${filePercent} * 661 / 100")
math(EXPR FILE_PEAK "${FILE_FILL} - 8")
math(EXPR TOTAL_FILL "${totalPercent} * 661 / 100")
math(EXPR TOTAL_PEAK "${TOTAL_FILL} - 8")

function(render svgText png)
  get_filename_component(name "${png}" NAME_WE)
  # The SVG must sit in the skin folder: the renderer loads images only from below it.
  set(svgFile "${SKIN_DIR}/${name}.svg")
  file(WRITE "${svgFile}" "${svgText}")
  execute_process(COMMAND "${RSVG}" --format png --output "${png}" "${svgFile}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(REMOVE "${svgFile}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rsvg-convert failed on the preview ${png}: ${err}")
  endif()
endfunction()

file(READ "${TEMPLATE}" template)
string(CONFIGURE "${template}" window @ONLY)
render("${window}" "${OUT}")

get_filename_component(outDir "${OUT}" DIRECTORY)
foreach(id IN LISTS sheetIds)
  set(sheet "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1296\" height=\"264\">\n")
  string(APPEND sheet "<rect width=\"1296\" height=\"264\" fill=\"#15110e\"/>\n")
  foreach(k RANGE 47)
    math(EXPR x "8 + (${k} % 8) * 161")
    math(EXPR y "8 + (${k} / 8) * 42")
    if(k LESS 10)
      set(k 0${k})
    endif()
    string(APPEND sheet "<image href=\"frames/${id}/${k}.png\" x=\"${x}\" y=\"${y}\" "
                        "width=\"158\" height=\"36\"/>\n")
  endforeach()
  string(APPEND sheet "</svg>\n")
  render("${sheet}" "${outDir}/frames-${id}.png")
endforeach()
