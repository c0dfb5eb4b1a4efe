# Assembles the application bundle: run by the companion_bundle target as
#   cmake -DBUNDLE=<dir> -DPROGRAMS=<a|b> -DRUNTIME=<libonnxruntime.so>
#         -DFACE_MODELS=<dir> -DINFO_PLIST=<file> -P assemble_bundle.cmake
# Programs and the runtime are hard-linked where the file system allows it
# (copied where not), so a rebuild costs no copy of the large binaries.
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
foreach(dir MacOS Frameworks Resources)
  file(MAKE_DIRECTORY "${BUNDLE}/Contents/${dir}")
endforeach()

foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  file(REMOVE "${BUNDLE}/Contents/MacOS/${name}")
  file(CREATE_LINK "${program}" "${BUNDLE}/Contents/MacOS/${name}" COPY_ON_ERROR)
endforeach()

# The face engine's runtime, when scripts/setup has fetched it; without it
# the daemon runs without face analysis.
file(REMOVE "${BUNDLE}/Contents/Frameworks/libonnxruntime.so")
if(EXISTS "${RUNTIME}")
  file(REAL_PATH "${RUNTIME}" runtime_file)
  file(CREATE_LINK "${runtime_file}" "${BUNDLE}/Contents/Frameworks/libonnxruntime.so"
       COPY_ON_ERROR)
endif()

# The face models, only as the pair the daemon needs.
set(models face_detection_yunet_2023mar.onnx face_recognition_sface_2021dec.onnx)
file(REMOVE_RECURSE "${BUNDLE}/Contents/Resources/FaceModels")
set(have_models TRUE)
foreach(model IN LISTS models)
  if(NOT EXISTS "${FACE_MODELS}/${model}")
    set(have_models FALSE)
  endif()
endforeach()
if(have_models)
  file(MAKE_DIRECTORY "${BUNDLE}/Contents/Resources/FaceModels")
  foreach(model IN LISTS models)
    file(COPY_FILE "${FACE_MODELS}/${model}" "${BUNDLE}/Contents/Resources/FaceModels/${model}")
  endforeach()
endif()

# The version and the update feed's address.
if(INFO_PLIST)
  file(COPY_FILE "${INFO_PLIST}" "${BUNDLE}/Contents/Info.plist" ONLY_IF_DIFFERENT)
endif()
