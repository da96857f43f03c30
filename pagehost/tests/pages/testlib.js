// A small test harness for pages run by pagehost: synchronous checks, checks
// that wait for callbacks, and one summary line at the end.
var T = (function () {
    var passed = 0, failed = 0, pending = 0, finished = false;
    function show(v) {
        try { return JSON.stringify(v); } catch (e) { return String(v); }
    }
    function record(ok, name, detail) {
        if (ok) { ++passed; return; }
        ++failed;
        console.error('FAIL: ' + name + (detail ? ' -- ' + detail : ''));
    }
    var api = {
        ok: function (cond, name) { record(!!cond, name); },
        eq: function (actual, expected, name) {
            var a = show(actual), e = show(expected);
            record(a === e, name, 'got ' + a + ', expected ' + e);
        },
        // fn must throw an error whose message is `message`
        throws: function (fn, message, name) {
            try {
                fn();
            } catch (e) {
                record(e.message === message, name, 'message ' + show(e.message) + ', expected ' + show(message));
                return;
            }
            record(false, name, 'no error raised');
        },
        // The message of the error fn raises, or 'no error'.
        raised: function (fn) {
            try { fn(); } catch (e) { return e.message; }
            return 'no error';
        },
        // What fn answers: its result, or "code " and the message of the error
        // it raises (a plug-in's error code).
        answer: function (fn) {
            try { return fn(); } catch (e) { return 'code ' + e.message; }
        },
        // A callback the page expects to be called; check(args...) runs inside it.
        expect: function (name, check) {
            ++pending;
            var called = false;
            return function () {
                if (called) { record(false, name, 'called twice'); return; }
                called = true;
                try { check.apply(null, arguments); } catch (e) { record(false, name, 'threw ' + e.message); }
                --pending;
                api.finishWhenDone();
            };
        },
        // A callback that must never be called.
        never: function (name) {
            return function () { record(false, name, 'called with ' + show(Array.prototype.slice.call(arguments))); };
        },
        finishWhenDone: function () {
            if (pending === 0 && !finished) {
                finished = true;
                pagehost.done(passed, failed);
            }
        }
    };
    return api;
})();
