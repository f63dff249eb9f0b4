package com.brumek.kavo;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A TCP server on the loopback address that accepts every connection and
 * never sends a byte. Each connection is held until the client closes it or
 * the server is closed; the server counts the connections and the closes.
 */
final class LocalServer implements AutoCloseable {
    private final ServerSocket server;
    private final Thread acceptor;
    private final List<Socket> sockets = new ArrayList<>();
    final AtomicInteger accepted = new AtomicInteger();
    final AtomicInteger closedByClient = new AtomicInteger();

    private LocalServer() throws IOException {
        server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
        acceptor = new Thread(this::acceptLoop, "local server");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    static LocalServer silent() throws IOException {
        return new LocalServer();
    }

    String url(String name) {
        return "http://127.0.0.1:" + server.getLocalPort() + "/" + name;
    }

    private void acceptLoop() {
        while (!server.isClosed()) {
            Socket s;
            try {
                s = server.accept();
            } catch (IOException e) {
                return;
            }
            synchronized (sockets) {
                sockets.add(s);
            }
            accepted.incrementAndGet();
            Thread t = new Thread(() -> serve(s), "local server connection");
            t.setDaemon(true);
            t.start();
        }
    }

    private void serve(Socket s) {
        try (s) {
            InputStream in = s.getInputStream();
            // Hold the connection: a read ends when the client closes it.
            while (in.read() >= 0) {
                // the request is read and never answered
            }
            closedByClient.incrementAndGet();
        } catch (IOException e) {
            // closed by the server's close
        }
    }

    @Override
    public void close() throws IOException {
        server.close();
        synchronized (sockets) {
            for (Socket s : sockets)
                s.close();
        }
    }
}
