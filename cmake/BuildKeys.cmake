# Ed25519 public keys as build settings (standard Base64 of the 32 raw bytes). A development build
# without a value gets a key pair generated into the build folder; the private half never leaves it.
set(PEXA_KEY_DIR "${CMAKE_BINARY_DIR}/keys")

function(pexa_dev_key name out_var)
  set(priv "${PEXA_KEY_DIR}/${name}.pem")
  if(NOT EXISTS "${priv}")
    file(MAKE_DIRECTORY "${PEXA_KEY_DIR}")
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${priv}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the ${name} key pair")
    endif()
    file(CHMOD "${priv}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(
    COMMAND sh -c "openssl pkey -in '${priv}' -pubout -outform DER | tail -c 32 | base64 -w0"
    OUTPUT_VARIABLE pub RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR pub STREQUAL "")
    message(FATAL_ERROR "could not read the ${name} public key")
  endif()
  set(${out_var} "${pub}" PARENT_SCOPE)
endfunction()

foreach(key NODE AUTHOR)
  set(PEXA_${key}_PUBKEY "" CACHE STRING "Base64 Ed25519 public key (${key})")
  if(PEXA_${key}_PUBKEY STREQUAL "")
    string(TOLOWER "${key}" lower)
    pexa_dev_key("${lower}" generated)
    set(PEXA_${key}_PUBKEY_EFFECTIVE "${generated}")
    set(PEXA_${key}_PRIVATE_KEY_FILE "${PEXA_KEY_DIR}/${lower}.pem")
  else()
    set(PEXA_${key}_PUBKEY_EFFECTIVE "${PEXA_${key}_PUBKEY}")
    set(PEXA_${key}_PRIVATE_KEY_FILE "")
  endif()
endforeach()

# Signed files a build ships (node containers it cannot sign without the private node key). A
# development build makes and signs them itself; a build given only public keys copies them from this
# folder: agent-template/nodes/<name>/... (their place under the build's bin/ folder) and demo-catalog/.
set(PEXA_SIGNED_ARTIFACTS_DIR "" CACHE PATH "Folder of already signed artifacts for builds without a private node key")

# The self-update verification key, as 64 lower-case hexadecimal digits.
set(PEXA_UPDATE_PUBKEY "" CACHE STRING "Hex Ed25519 public key that self-updates must be signed with")
if(PEXA_UPDATE_PUBKEY STREQUAL "")
  pexa_dev_key("update" generated)
  execute_process(
    COMMAND sh -c "printf %s '${generated}' | base64 -d | od -An -v -tx1 | tr -d ' \\n'"
    OUTPUT_VARIABLE PEXA_UPDATE_PUBKEY_EFFECTIVE RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT PEXA_UPDATE_PUBKEY_EFFECTIVE MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "could not read the update public key")
  endif()
else()
  set(PEXA_UPDATE_PUBKEY_EFFECTIVE "${PEXA_UPDATE_PUBKEY}")
endif()
