# Modules of the single-bus tree that the four-channel program builds too (paths under
# mx/src/source). The four-channel tree reaches each module's header of the same name as
# "<dir>/<name>.h" through a forwarding header, so no other single-bus header is visible to it.
list(APPEND MX_SHARED_MODULES
  encrypt/encrypt.cpp
  dali/mcu_frame.cpp
  dali/colour.cpp
)

# Factory value of the encryption module's key; a board build supplies its own.
set(ORV_MODULE_KEY "Orvantik-Gw-Key1" CACHE STRING "factory key of the ECB encryption functions (16 characters)")
set_source_files_properties(${CMAKE_SOURCE_DIR}/mx/src/source/encrypt/encrypt.cpp
  PROPERTIES COMPILE_DEFINITIONS "ORV_MODULE_KEY=\"${ORV_MODULE_KEY}\"")
