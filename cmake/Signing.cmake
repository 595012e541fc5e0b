# Authenticode signing of the programs this tree delivers (velmo-setup.exe,
# velmo-agent.exe as the server hands it out), by scripts/sign.sh.
#
# The key is taken from the environment when the tree is configured:
# VELMO_SIGN_PKCS11_MODULE with VELMO_SIGN_KEY, or VELMO_SIGN_PFX with
# VELMO_SIGN_PASSWORD_FILE, and VELMO_SIGN_CERTS, VELMO_SIGN_TIMESTAMP_URL
# (README, "Signing"). They are not kept in the cache: a build tree that the
# tests once configured with their test key does not go on signing release
# builds with it. Without a key every build says that it did not sign.
#
#   velmo_sign_after_build(<target>)         signs the target's file in place
#   velmo_sign_command(<var> <file>...)      the command that signs files, for
#                                            add_custom_command(... COMMAND)

set(VELMO_SIGN_SETTINGS VELMO_SIGN_PKCS11_MODULE VELMO_SIGN_KEY VELMO_SIGN_PFX VELMO_SIGN_PASSWORD_FILE
    VELMO_SIGN_CERTS VELMO_SIGN_TIMESTAMP_URL)
set(VELMO_SIGN_SCRIPT "${PROJECT_SOURCE_DIR}/scripts/sign.sh")

set(_velmo_sign_env)
foreach(setting IN LISTS VELMO_SIGN_SETTINGS)
  # Only what configure saw reaches the script; the build's own environment
  # may hold other values, so each setting is given or removed explicitly.
  if(DEFINED ENV{${setting}} AND NOT "$ENV{${setting}}" STREQUAL "")
    list(APPEND _velmo_sign_env "${setting}=$ENV{${setting}}")
  else()
    list(APPEND _velmo_sign_env "--unset=${setting}")
  endif()
endforeach()

if(WIN32)
  if(NOT "$ENV{VELMO_SIGN_PFX}" STREQUAL "")
    message(STATUS "Signing: velmo-setup.exe and velmo-agent.exe are signed with $ENV{VELMO_SIGN_PFX}")
  elseif(NOT "$ENV{VELMO_SIGN_PKCS11_MODULE}" STREQUAL "")
    message(STATUS "Signing: velmo-setup.exe and velmo-agent.exe are signed with the PKCS#11 key $ENV{VELMO_SIGN_KEY}")
  else()
    message(STATUS "Signing: NOT signed, no key configured (VELMO_SIGN_PFX or VELMO_SIGN_PKCS11_MODULE)")
  endif()
endif()

function(velmo_sign_command var)
  set(${var} ${CMAKE_COMMAND} -E env ${_velmo_sign_env} --unset=VELMO_SIGN_PASSWORD
      bash ${VELMO_SIGN_SCRIPT} ${ARGN} PARENT_SCOPE)
endfunction()

function(velmo_sign_after_build target)
  velmo_sign_command(cmd $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD COMMAND ${cmd} VERBATIM)
endfunction()
