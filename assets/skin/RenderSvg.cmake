# Renders one skin source to PNG (run with cmake -P).
#
#   -DRSVG=<rsvg-convert> -DPNGCRUSH=<pngcrush> -DSRC=<file.svg> -DWORK=<scratch folder>
#   -DCLASS=<root class>      replaces the value of the root <svg>'s class="...", which
#                             must be its first attribute of that name: the sources pick
#                             state and language with it ("over", "disabled ar", ...)
#   -DCOLOR=rgb|rgba          colour type written: opaque truecolour or truecolour with alpha
#   -DOUT=<file.png>          one picture, or for an animation:
#   -DFRAMES=<n> -DOUT_DIR=<folder>   frames 00.png ... (n-1).png; for frame k the source's
#                             @NAME@ placeholders get the values of the animation parameters:
#   -DRAMP=NAME:FROM:TO       moves linearly from FROM (frame 0) towards TO (frame n, which is
#                             frame 0 again: choose both ends so the loop does not jump)
#   -DPULSE=NAME:LOW:HIGH     eases from LOW (frame 0) up to HIGH (frame n/2) and back
#   (several parameters: separate them with commas; numbers with up to three decimals)
#
# rsvg-convert writes RGB or RGBA depending on whether the picture happens to be opaque;
# pngcrush then fixes the colour type so the controls always get the layout they expect.
# Both tools are deterministic, so the same sources give the same bytes.

cmake_minimum_required(VERSION 3.25)

foreach(var RSVG PNGCRUSH SRC WORK CLASS COLOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RenderSvg: ${var} is not set")
  endif()
endforeach()
if(COLOR STREQUAL "rgb")
  set(colorType 2)
elseif(COLOR STREQUAL "rgba")
  set(colorType 6)
else()
  message(FATAL_ERROR "RenderSvg: COLOR must be rgb or rgba, not '${COLOR}'")
endif()

file(READ "${SRC}" svg)
string(FIND "${svg}" "<svg" root)
if(root GREATER_EQUAL 0)
  string(SUBSTRING "${svg}" ${root} -1 fromRoot)
  string(FIND "${fromRoot}" " class=\"" at)
endif()
if(root LESS 0 OR at LESS 0)
  message(FATAL_ERROR "RenderSvg: ${SRC} has no class attribute on its root element")
endif()
math(EXPR valueStart "${root} + ${at} + 8")
string(SUBSTRING "${svg}" ${valueStart} -1 rest)
string(FIND "${rest}" "\"" valueLength)
string(SUBSTRING "${svg}" 0 ${valueStart} head)
string(SUBSTRING "${rest}" ${valueLength} -1 tail)
set(svg "${head}${CLASS}${tail}")

file(MAKE_DIRECTORY "${WORK}")

# Renders the SVG text `content` into `png` with the requested colour type.
function(render content png)
  string(MAKE_C_IDENTIFIER "${png}" scratchName)
  set(scratch "${WORK}/${scratchName}")
  file(WRITE "${scratch}.svg" "${content}")
  execute_process(COMMAND "${RSVG}" --format png --output "${scratch}.png" "${scratch}.svg"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rsvg-convert failed on ${SRC} (class '${CLASS}'): ${err}")
  endif()
  # -noreduce: never turn truecolour into palette or grey; -force: write even if not smaller.
  execute_process(COMMAND "${PNGCRUSH}" -q -force -noreduce -c ${colorType}
                          "${scratch}.png" "${png}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${png}")
    message(FATAL_ERROR "pngcrush failed on ${png}: ${err}")
  endif()
  file(REMOVE "${scratch}.svg" "${scratch}.png")
endfunction()

if(NOT DEFINED FRAMES)
  if(NOT DEFINED OUT)
    message(FATAL_ERROR "RenderSvg: OUT or FRAMES is needed")
  endif()
  get_filename_component(outDir "${OUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${outDir}")
  render("${svg}" "${OUT}")
  return()
endif()

# Decimal text with up to three decimals -> integer thousandths.
function(to_milli text out)
  if(NOT text MATCHES "^(-?)([0-9]+)(\\.([0-9]+))?$")
    message(FATAL_ERROR "RenderSvg: '${text}' is not a number")
  endif()
  set(sign "${CMAKE_MATCH_1}")
  set(whole "${CMAKE_MATCH_2}")
  set(fraction "${CMAKE_MATCH_4}000")
  string(SUBSTRING "${fraction}" 0 3 fraction)
  math(EXPR value "${sign}(${whole} * 1000 + 1${fraction} - 1000)")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Integer thousandths -> decimal text ("-12.050").
function(from_milli value out)
  set(sign "")
  if(value LESS 0)
    set(sign "-")
    math(EXPR value "-(${value})")
  endif()
  math(EXPR whole "${value} / 1000")
  math(EXPR fraction "${value} % 1000 + 1000")
  string(SUBSTRING "${fraction}" 1 3 fraction)
  set(${out} "${sign}${whole}.${fraction}" PARENT_SCOPE)
endfunction()

if(NOT FRAMES GREATER 0)
  message(FATAL_ERROR "RenderSvg: FRAMES must be a positive number")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
string(REPLACE "," ";" ramps "${RAMP}")
string(REPLACE "," ";" pulses "${PULSE}")
set(params "")
foreach(param IN LISTS ramps pulses)
  string(REGEX REPLACE ":.*" "" param "${param}")
  list(APPEND params ${param})
endforeach()
string(REGEX MATCHALL "@[A-Za-z_][A-Za-z0-9_]*@" placeholders "${svg}")
foreach(placeholder IN LISTS placeholders)
  string(REPLACE "@" "" placeholder "${placeholder}")
  if(NOT placeholder IN_LIST params)
    message(FATAL_ERROR "RenderSvg: ${SRC} uses @${placeholder}@, which no RAMP or PULSE sets")
  endif()
endforeach()
math(EXPR last "${FRAMES} - 1")
foreach(k RANGE ${last})
  foreach(ramp IN LISTS ramps)
    string(REPLACE ":" ";" parts "${ramp}")
    list(GET parts 0 param)
    list(GET parts 1 from)
    list(GET parts 2 to)
    to_milli(${from} from)
    to_milli(${to} to)
    math(EXPR value "${from} + (${to} - ${from}) * ${k} / ${FRAMES}")
    from_milli(${value} ${param})
  endforeach()
  foreach(pulse IN LISTS pulses)
    string(REPLACE ":" ";" parts "${pulse}")
    list(GET parts 0 param)
    list(GET parts 1 low)
    list(GET parts 2 high)
    to_milli(${low} low)
    to_milli(${high} high)
    # t rises 0 -> 1000 over the first half of the loop and falls back; smoothstep eases both
    # ends so the glow lingers at its extremes instead of bouncing.
    math(EXPR t "2000 * ${k} / ${FRAMES} - 1000")
    if(t LESS 0)
      math(EXPR t "-(${t})")
    endif()
    math(EXPR t "1000 - ${t}")
    math(EXPR eased "${t} * ${t} * (3000 - 2 * ${t}) / 1000000")
    math(EXPR value "${low} + (${high} - ${low}) * ${eased} / 1000")
    from_milli(${value} ${param})
  endforeach()
  string(CONFIGURE "${svg}" frame @ONLY)
  if(k LESS 10)
    set(k "0${k}")
  endif()
  render("${frame}" "${OUT_DIR}/${k}.png")
endforeach()
