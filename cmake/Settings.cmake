# Values fixed when the program is built. Production defaults; the dev preset
# points them at the reference service on loopback.
set(QUORINTH_ISSUER_URL "https://auth.quorinth.app/" CACHE STRING "OpenID Connect issuer (ends with /)")
set(QUORINTH_CLIENT_ID "2HZI0wnm8ng5ErDr4ykIcXb8vFQleEVq" CACHE STRING "OAuth client id of the host")
set(QUORINTH_SITE_ORIGIN "https://quorinth.app" CACHE STRING "Service site origin (no trailing slash)")
set(QUORINTH_SIGNALING_URL "wss://signal.quorinth.app/" CACHE STRING "Signaling server URL")
set(QUORINTH_INSTANCE_ID "7d3c5a0e-4f4b-4c1e-9a57-2b8f0f6c9d21" CACHE STRING "Single-instance lock id")
option(QUORINTH_PRODUCTION "Production build (log file, banner line)" OFF)

if(QUORINTH_PRODUCTION)
  set(QUORINTH_BUILD_TYPE_NAME "production")
else()
  set(QUORINTH_BUILD_TYPE_NAME "dev")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
