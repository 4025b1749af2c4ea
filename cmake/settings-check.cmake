# The build settings' forms, checked when the tree is configured: a value the agent would send,
# ping or put into a shell line in a wrong form stops the configure with the setting's name and
# its form. Included by the top CMakeLists.txt; tests/package/check-settings.sh tries each form.

set(_ipv4_part "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(MONITOR_IPV4_REGEX "^${_ipv4_part}\\.${_ipv4_part}\\.${_ipv4_part}\\.${_ipv4_part}$")
# A host name: dot-separated labels of letters, digits and inner hyphens (never a leading "-",
# which ping would read as an option), each label at most 63 characters, the whole at most 253
# (the lengths are checked beside the regex: CMake's has no counted repeats).
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(MONITOR_HOST_REGEX "^${_label}(\\.${_label})*$")

# Each setting's form: the regex its value must match (an empty value only where the regex
# accepts it), what the message calls the form, and for some a length range.
function(monitor_setting_form name regex form)
  set(MONITOR_FORM_REGEX_${name} "${regex}" PARENT_SCOPE)
  set(MONITOR_FORM_TEXT_${name} "${form}" PARENT_SCOPE)
  set(MONITOR_FORM_LENGTH_${name} "${ARGN}" PARENT_SCOPE)
  set(MONITOR_CHECKED_SETTINGS ${MONITOR_CHECKED_SETTINGS} ${name} PARENT_SCOPE)
endfunction()
set(MONITOR_CHECKED_SETTINGS "")
monitor_setting_form(MONITOR_SERVER_ADDRESS "${MONITOR_IPV4_REGEX}" "an IPv4 address such as 203.0.113.10")
monitor_setting_form(MONITOR_REACHABILITY_HOST "${MONITOR_HOST_REGEX}"
  "an IPv4 address or a host name (letters, digits, dots, inner hyphens, labels of at most 63 characters)" 1 253)
monitor_setting_form(MONITOR_BOOTSTRAP_PEER_ADDRESS "${MONITOR_IPV4_REGEX}" "an IPv4 address such as 203.0.113.20")
monitor_setting_form(MONITOR_BOOTSTRAP_PEER_ID "^(12D3KooW|Qm)[A-Za-z0-9]+$"
  "an IPFS peer identity: 12D3KooW or Qm, then letters and digits only, 46 to 64 characters" 46 64)
monitor_setting_form(MONITOR_TACTICS_TOKEN "^[a-z0-9]*-[a-z0-9]*$"
  "58 characters: lower-case letters, digits and one hyphen" 58 58)
monitor_setting_form(MONITOR_TACTICS_EQUIPMENT_ID "^[0-9]*$" "9 decimal digits" 9 9)
monitor_setting_form(MONITOR_TACTICS_OPERATION "^[A-Z0-9]*@[A-Z0-9]*$"
  "26 characters: upper-case letters, digits and one @" 26 26)
monitor_setting_form(MONITOR_ROOT "^(/[A-Za-z0-9._+/-]*)?$"
  "empty, or an absolute path of letters, digits and . _ + - /")
monitor_setting_form(MONITOR_IGD_URL "^(http://${_label}(\\.${_label})*(:[1-9][0-9]*)?/[A-Za-z0-9._~/-]*)?$"
  "empty, or an http URL such as http://192.168.1.1:5000/rootDesc.xml (a port of 1 to 65535)")
monitor_setting_form(MONITOR_ALLOW_PLACEHOLDERS "^(ON|OFF|on|off|On|Off|TRUE|FALSE|true|false|YES|NO|yes|no|1|0)$"
  "ON or OFF")
monitor_setting_form(MONITOR_SANITIZE "^(|address|thread|fuzzer)$" "empty, address, thread or fuzzer")
monitor_setting_form(MONITOR_NATPMP_GATEWAY "^(${_ipv4_part}\\.${_ipv4_part}\\.${_ipv4_part}\\.${_ipv4_part})?$"
  "empty, or an IPv4 address such as 192.168.1.1")

# The defaults that stand for a vendor's own values: a package with one of them still set
# reports to no server (or carries no working credentials).
set(MONITOR_PLACEHOLDER_SETTINGS
  MONITOR_SERVER_ADDRESS MONITOR_BOOTSTRAP_PEER_ADDRESS MONITOR_BOOTSTRAP_PEER_ID
  MONITOR_TACTICS_TOKEN MONITOR_TACTICS_EQUIPMENT_ID MONITOR_TACTICS_OPERATION)

# Sets OUT to the list of "NAME is 'VALUE': expected FORM" lines of the settings (variables of
# the calling scope) that are not in their form.
function(monitor_setting_errors out)
  set(errors "")
  foreach(name IN LISTS MONITOR_CHECKED_SETTINGS)
    set(value "${${name}}")
    set(ok TRUE)
    if(NOT value MATCHES "${MONITOR_FORM_REGEX_${name}}")
      set(ok FALSE)
    endif()
    # A host's labels (in a host setting or a URL) at most 63 characters; a URL's port at most 65535.
    # (The name is matched first: the value's match must be the last, for CMAKE_MATCH_n.)
    if(name MATCHES "_HOST$|_URL$" AND value MATCHES "^(http://)?([A-Za-z0-9.-]+)(:([0-9]+))?(/.*)?$")
      set(port "${CMAKE_MATCH_4}")
      string(REPLACE "." ";" labels "${CMAKE_MATCH_2}")
      foreach(label IN LISTS labels)
        string(LENGTH "${label}" length)
        if(length GREATER 63)
          set(ok FALSE)
        endif()
      endforeach()
      string(LENGTH "${port}" length)
      if(length GREATER 5 OR (port AND port GREATER 65535))
        set(ok FALSE)
      endif()
    endif()
    if(MONITOR_FORM_LENGTH_${name})
      list(GET MONITOR_FORM_LENGTH_${name} 0 min)
      list(GET MONITOR_FORM_LENGTH_${name} 1 max)
      string(LENGTH "${value}" length)
      if(length LESS min OR length GREATER max)
        set(ok FALSE)
      endif()
    endif()
    if(NOT ok)
      list(APPEND errors "${name} is '${value}': expected ${MONITOR_FORM_TEXT_${name}}")
    endif()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

# Stops the configure when a setting is not in its form.
function(monitor_check_settings)
  monitor_setting_errors(errors)
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "build setting(s) not in their documented form:\n  ${text}\n(README, Build settings)")
  endif()
endfunction()

# Sets OUT to the placeholder settings still at their defaults (DEFAULT_<NAME> in the caller).
function(monitor_placeholders_left out)
  set(left "")
  foreach(name IN LISTS MONITOR_PLACEHOLDER_SETTINGS)
    if("${${name}}" STREQUAL "${MONITOR_DEFAULT_${name}}")
      list(APPEND left ${name})
    endif()
  endforeach()
  set(${out} "${left}" PARENT_SCOPE)
endfunction()
