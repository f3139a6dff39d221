# Modules of the four-channel tree that the single-bus program builds too (paths under
# quatt/src/source). Each is compiled once per program, against that program's headers.
list(APPEND QUATT_SHARED_MODULES
  dali/frame_ring.cpp
)
