// The login and the home page's polling: the session's cookie is HttpOnly;
// the page keeps only the anti-forgery token that every request sends.
"use strict";

const state = { token: sessionStorage.getItem("qv-token") || "", poll: null, questionId: "" };
const $ = (id) => document.getElementById(id);

async function postForm(doc, fields) {
  const r = await fetch(doc, { method: "POST", body: new URLSearchParams(fields),
                               credentials: "same-origin" });
  return r.text();
}

// The JSON endpoints read their JSON from the form body as it stands.
async function postJson(doc, object) {
  const r = await fetch(doc, { method: "POST", credentials: "same-origin",
                               headers: { "Content-Type": "application/x-www-form-urlencoded" },
                               body: JSON.stringify(Object.assign({ token: state.token }, object)) });
  return r.text();
}

function parse(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

function showHome() {
  $("login").hidden = true;
  $("authcode").hidden = true;
  $("home").hidden = false;
  if (!state.poll) state.poll = setInterval(poll, 1000);
  poll();
}

function loggedIn(token) {
  state.token = token;
  sessionStorage.setItem("qv-token", token);
  showHome();
}

function loggedOut(message) {
  clearInterval(state.poll);
  state.poll = null;
  state.token = "";
  sessionStorage.removeItem("qv-token");
  $("home").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = message || "";
}

const loginErrors = {
  authentication_error: "User or password wrong.",
  login_locked: "Too many failed logins: try again later.",
  no_password_set: "No password is set for the web GUI yet.",
  tls_required: "Log in over https.",
  server_side_error: "The code could not be mailed.",
};

$("login").addEventListener("submit", async (e) => {
  e.preventDefault();
  const reply = parse(await postForm("post_applogin.php",
                                     { login: $("user").value, password: $("password").value }));
  $("password").value = "";
  if (!reply) return loggedOut("No answer from the server.");
  if (reply.error) return loggedOut(loginErrors[reply.error] || reply.error);
  if (reply.double_authentication_via_email === true) {
    $("login").hidden = true;
    $("authcode").hidden = false;
    return;
  }
  loggedIn(reply.session_token);
});

$("authcode").addEventListener("submit", async (e) => {
  e.preventDefault();
  const reply = parse(await postForm("post_startsession.php", { auth_code: $("code").value }));
  if (reply && reply.session_token) loggedIn(reply.session_token);
  else $("login-error").textContent = "The code is wrong or too old.";
});

async function poll() {
  const text = await postJson("post_checkforevent.php",
                              { profiles: "", ReadyForUIMsg: state.questionId ? "false" : "true" });
  const reply = parse(text);
  if (!reply) return loggedOut(text.startsWith("Session Expired") ? "Please log in again." : "");
  $("scheduler-state").textContent = reply.scheduler_state;
  $("scheduler-msg").textContent = reply.scheduler_msg;
  if (reply.show_alert === undefined) return;
  if (reply.is_question === "true") {
    state.questionId = reply.msg_id;
    $("question-text").textContent = reply.show_alert;
    $("question").hidden = false;
  } else {
    const li = document.createElement("li");
    li.textContent = reply.show_alert;
    $("alerts").prepend(li);
  }
}

async function answer(yes) {
  const id = state.questionId;
  $("question").hidden = true;
  state.questionId = "";
  await postJson("msgreply.php", { msg_id: id, msg_reply: yes ? "true" : "false" });
}

$("answer-yes").addEventListener("click", () => answer(true));
$("answer-no").addEventListener("click", () => answer(false));
$("logout").addEventListener("click", async () => {
  await postJson("post_logout.php", {});
  loggedOut("Logged out.");
});

if (state.token) showHome();
