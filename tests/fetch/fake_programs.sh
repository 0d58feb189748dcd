#!/bin/sh
# Stands in for brintle-speech ("overlay": records its arguments and every
# line it is sent to $FAKE_LOG) and for brintle-speech-mlx ("serve": records
# its arguments, then answers as a model that loads, or with $FAKE_SERVE_ERROR
# as one that does not).
case "$1" in
  overlay)
    echo "overlay $*" >> "$FAKE_LOG"
    cat >> "$FAKE_LOG"
    ;;
  serve)
    echo "serve $*" >> "$FAKE_LOG"
    echo '{"type":"loading","variant":"0.6b"}'
    if [ -n "$FAKE_SERVE_ERROR" ]; then
      printf '{"type":"error","code":"model_load_failed","message":"Failed to load model '"'"'some/id'"'"': %s"}\n' "$FAKE_SERVE_ERROR"
      exit 1
    fi
    echo '{"type":"ready","variant":"0.6b"}'
    cat > /dev/null
    ;;
  *)
    exit 2
    ;;
esac
