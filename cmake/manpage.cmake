# Writes the tessaro(1) manual page from README.md: the option table of
# "Options and environment variables" with its introduction and exit status,
# the files table of "Where the files live on Linux" and the section "Run as a
# service". Run as a script:
#   cmake -DREADME=<README.md> -DOUT=<tessaro.1> -DVERSION=<x.y.z> -P manpage.cmake

# Inline Markdown (code spans, bold) to roff, with roff's own characters escaped.
function(md_to_roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "\\*\\*([^*]+)\\*\\*" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  # A line must not start with a control character.
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  string(REPLACE "@SEMI@" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of one "## <title>" section of the README, without the title.
function(md_section lines title out)
  set(inside OFF)
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(line STREQUAL "## ${title}")
        set(inside ON)
        continue()
      elseif(inside)
        break()
      endif()
    endif()
    if(inside)
      list(APPEND result "${line}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Table cells of a Markdown row "| a | b |".
function(md_cells row out)
  string(REGEX REPLACE "^\\| *" "" row "${row}")
  string(REGEX REPLACE " *\\|$" "" row "${row}")
  string(REGEX REPLACE " *\\| *" ";" row "${row}")
  set(${out} "${row}" PARENT_SCOPE)
endfunction()

# Prose of a section as roff paragraphs and bullets (tables and headings left
# out, code blocks kept as they are). The lines of a paragraph are joined
# first, so that a code span may run across a line break.
function(md_prose lines out)
  set(roff "")
  set(in_code OFF)
  set(pending "")
  set(pending_macro "")
  macro(_md_flush)
    if(NOT pending STREQUAL "")
      md_to_roff("${pending}" r)
      set(roff "${roff}${pending_macro}\n${r}\n")
      set(pending "")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^```")
      _md_flush()
      if(in_code)
        set(roff "${roff}.fi\n.RE\n")
        set(in_code OFF)
      else()
        set(roff "${roff}.PP\n.RS 4\n.nf\n")
        set(in_code ON)
      endif()
      continue()
    endif()
    if(in_code)
      md_to_roff("${line}" r)
      string(REPLACE "\\fB" "" r "${r}")
      string(REPLACE "\\fR" "" r "${r}")
      set(roff "${roff}${r}\n")
      continue()
    endif()
    if(line STREQUAL "" OR line MATCHES "^\\|" OR line MATCHES "^#")
      _md_flush()
      continue()
    endif()
    if(line MATCHES "^- (.*)")
      _md_flush()
      set(pending_macro ".IP \\(bu 2")
      set(pending "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(STRIP "${line}" line)
    if(pending STREQUAL "")
      set(pending_macro ".PP")
      set(pending "${line}")
    else()
      set(pending "${pending} ${line}")
    endif()
  endforeach()
  _md_flush()
  if(in_code)
    set(roff "${roff}.fi\n.RE\n")
  endif()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

cmake_policy(SET CMP0007 NEW)
file(READ "${README}" text)
# Semicolons would split CMake lists; they come back in md_to_roff.
string(REPLACE ";" "@SEMI@" text "${text}")
string(REPLACE "\n" ";" readme "${text}")

md_section("${readme}" "Options and environment variables" options)
md_section("${readme}" "Where the files live on Linux" files)
md_section("${readme}" "Run as a service" service)
if(NOT options)
  message(FATAL_ERROR "README.md has no section \"Options and environment variables\"")
endif()

# The option table and the prose around it.
set(before "")
set(after "")
set(opts_roff "")
set(exit_lines "")
set(in_exit OFF)
set(seen_table OFF)
foreach(line IN LISTS options)
  if(line MATCHES "^\\| *`")
    set(seen_table ON)
    md_cells("${line}" cells)
    list(GET cells 0 name)
    list(GET cells 1 type)
    list(GET cells 2 env)
    list(GET cells 3 default)
    list(GET cells 4 meaning)
    md_to_roff("${name}" name)
    if(NOT type STREQUAL "" AND NOT type STREQUAL "boolean")
      md_to_roff("${type}" type)
      set(name "${name} \\fI${type}\\fR")
    endif()
    md_to_roff("${meaning}" meaning)
    set(extra "")
    if(NOT default STREQUAL "")
      md_to_roff("${default}" d)
      set(extra "Default: ${d}.")
    endif()
    if(NOT env STREQUAL "")
      md_to_roff("${env}" e)
      set(extra "${extra} Environment: ${e}.")
    endif()
    string(STRIP "${extra}" extra)
    set(opts_roff "${opts_roff}.TP\n${name}\n${meaning}.\n")
    if(NOT extra STREQUAL "")
      set(opts_roff "${opts_roff}${extra}\n")
    endif()
  elseif(line MATCHES "^\\|")
    # the header row and its rule
  elseif(seen_table)
    if(line MATCHES "^Exit status")
      set(in_exit ON)
    endif()
    if(in_exit)
      list(APPEND exit_lines "${line}")
    else()
      list(APPEND after "${line}")
    endif()
  else()
    list(APPEND before "${line}")
  endif()
endforeach()
md_prose("${before}" intro_roff)
md_prose("${after}" after_roff)
md_prose("${exit_lines}" exit_roff)

set(files_roff "")
foreach(line IN LISTS files)
  if(line MATCHES "^\\|" AND NOT line MATCHES "^\\| *What *\\|" AND NOT line MATCHES "^\\|---")
    md_cells("${line}" cells)
    list(GET cells 0 what)
    list(GET cells 1 where)
    md_to_roff("${what}" what)
    md_to_roff("${where}" where)
    # The item leads, the place follows indented: the places are long.
    set(files_roff "${files_roff}.TP\n${what}\n${where}.\n")
  endif()
endforeach()
md_prose("${files}" files_prose)
md_prose("${service}" service_roff)

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH (the commit's time) when it is set.
string(TIMESTAMP today "%Y-%m-%d" UTC)
file(WRITE "${OUT}" ".\\\" Generated from README.md by cmake/manpage.cmake; edit the README.
.TH TESSARO 1 \"${today}\" \"Tessaro ${VERSION}\" \"User Commands\"
.SH NAME
tessaro, tessaro\\-desktop \\- home base station for remote play
.SH SYNOPSIS
.B tessaro
[\\fIoptions\\fR]
.br
.B tessaro\\-desktop
[\\fIoptions\\fR]
.SH DESCRIPTION
Tessaro runs on a computer in the home network and lets the Bellwyn app on an
iPhone or iPad use a PlayStation console and other home services from anywhere.
It relays remote play on one encrypted UDP port, makes itself reachable from
outside, pairs with the phone through a link and its QR code, finds and wakes
consoles on the LAN, and has a local web management console.
.PP
\\fBtessaro\\fR carries no desktop toolkit. In a graphical session, without
\\fB\\-\\-headless\\fR, it hands over to \\fBtessaro\\-desktop\\fR, which shows the
console in a window of its own with a tray icon; elsewhere it runs headless and
prints the console address, the pairing link and a QR code.
${intro_roff}.SH OPTIONS
${opts_roff}${after_roff}.SH EXIT STATUS
${exit_roff}.SH FILES
${files_roff}${files_prose}")
if(service_roff)
  file(APPEND "${OUT}" ".SH RUN AS A SERVICE\n${service_roff}")
endif()
file(APPEND "${OUT}" ".SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1)
")
