# Tessaline relay image: built on Debian 12 and run on Debian 12 slim with only
# the libraries the binary loads.
#
#   docker build -t tessaline:2.2.1 .
#   docker run --rm -p 8080:8080 -p 9090:9090 \
#     -v "$PWD/config.json:/etc/tessaline/config.json:ro" --env-file tessaline.env tessaline:2.2.1
#
# The configuration must listen on all interfaces ("host": "0.0.0.0") to be
# reachable from outside the container.

FROM debian:12-slim AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      libboost1.81-dev libboost-url1.81-dev \
      libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev nlohmann-json3-dev libfmt-dev \
      libmimalloc-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
COPY docs docs
COPY packaging packaging
COPY deploy deploy
COPY examples examples
COPY README.md ./
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF \
 && cmake --build /build --target tessaline \
 && strip /build/src/startup/tessaline

FROM debian:12-slim
# Runtime libraries: what the binary links (ldd) and libcurl, which it loads
# at run time for HTTPS, plus the trusted roots for outbound TLS. The test
# suite compares this list with the built binary.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates \
      libboost-url1.81.0 \
      libcurl4 \
      libfmt9 \
      libgcc-s1 \
      libmimalloc2.0 \
      libre2-9 \
      libssl3 \
      libstdc++6 \
      zlib1g \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /build/src/startup/tessaline /usr/bin/tessaline
COPY examples/config.json /etc/tessaline/config.json
RUN useradd --system --uid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin tessaline
USER 10001:10001
EXPOSE 8080 9090
# Liveness on the admin port, with what the slim image has: bash's /dev/tcp.
HEALTHCHECK --interval=30s --timeout=5s --start-period=30s --retries=3 \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/9090 && printf 'GET /healthz HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n' >&3 && head -n 1 <&3 | grep -q ' 200 '"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/tessaline"]
CMD ["--config", "/etc/tessaline/config.json"]
