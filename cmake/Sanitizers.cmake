# Applies TAVRIMO_SANITIZE to every target of the build.
if(TAVRIMO_SANITIZE)
  set(_flags -fsanitize=${TAVRIMO_SANITIZE} -fno-omit-frame-pointer -g)
  if(TAVRIMO_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_flags})
  add_link_options(-fsanitize=${TAVRIMO_SANITIZE})
endif()
